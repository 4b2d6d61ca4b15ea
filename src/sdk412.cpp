#include "sdk412.h"

#include <string>

#include "audiodevs/IOstrelDevice.h"
#include "net/INet.h"
#include "qm412.h"
#include "util/utfconv.h"

namespace Ostrel::SDK {

void Qm412TunerQualityValues::Clear() { *this = Qm412TunerQualityValues(); }

void Qm412TunerRdsDataValues::Clear() {
    _RdsPSrv.clear();
    _RdsText.clear();
    _RdsTime.clear();
}

IQm412* CreateQm412() { return new Qm412(); }

bool FindActiveDevices(const std::string& host_ip_addr, uint32_t host_port, const std::string& broadcast_ip_addr,
                       uint32_t broadcast_port, std::vector<DeviceInfoEx>& devices_list) {
    devices_list.clear();
    InitWinSocks();
    const Network::SockAddr host(text::UTF8_UTF16(host_ip_addr), static_cast<long>(host_port));
    const Network::SockAddr search(text::UTF8_UTF16(broadcast_ip_addr), static_cast<long>(broadcast_port));
    // Refused before any traffic: the answers could never be read, and the caller would wait
    // the whole search for an empty list.
    if (!host.IsSet()) {
        MAKE_ERR_INFO().StrError("FindActiveDevices: bad host address \"" + host_ip_addr + "\": not an IPv4 address");
        return false;
    }
    if (host_port == 0 || host_port > 65535) {
        MAKE_ERR_INFO().StrError("FindActiveDevices: host port " + std::to_string(host_port) +
                                 ": the answers could not be received");
        return false;
    }
    if (!search.IsSet() || broadcast_port == 0 || broadcast_port > 65535) {
        MAKE_ERR_INFO().StrError("FindActiveDevices: bad search address \"" + broadcast_ip_addr + "\" port " +
                                 std::to_string(broadcast_port));
        return false;
    }
    Ostrel::DevicesList found;
    // A failed record writes its reason to the debug log when it goes out of scope.
    const ErrInfo err = Ostrel::FindActiveDevices(host, search, found);
    if (!err) return false;
    devices_list.reserve(found.size());
    for (const Ostrel::DeviceInfoEx& device : found) devices_list.push_back(ConvertDeviceInfoEx(device));
    return true;
}

} // namespace Ostrel::SDK
