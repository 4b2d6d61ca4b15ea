// qm412src: one tuner unit of a QM412 as a live audio source (stereo 32-bit float at the
// device's rate, one buffer per audio cycle), over the SDK's public interface.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QM412_SRC (gst_qm412_src_get_type())
G_DECLARE_FINAL_TYPE(GstQm412Src, gst_qm412_src, GST, QM412_SRC, GstPushSrc)

G_END_DECLS
