/*
 * Converts protocol messages to and from JSON values and datagrams. Each message takes a nonzero
 * id from a process-wide counter when it is built. Serialize and Deserialize handle the common
 * fields, and each subclass adds its own only after the base succeeds. ToPacket writes the UTF-8
 * text, then a zero byte, then the attachment. Create(packet) splits a datagram at its first zero
 * byte and parses the text. Create(value) then picks the kind, first from the protocol's own names
 * and then from the optional factory, before deserializing.
 */
#include "protocol/JsonMsgCommonDefs.h"

#include <cstring>
#include <exception>
#include <string_view>

namespace Network {

// Shared by all message objects; it starts at 1, so the first message built gets id 1.
std::atomic<uint32_t> JsonMsg::NextMsgId{1};

namespace {

uint32_t TakeMsgId() {
    uint32_t id = JsonMsg::NextMsgId.fetch_add(1);
    // After the counter wraps it hands out 0 once; 0 means "no message" in "ack_msg_id".
    while (id == 0) id = JsonMsg::NextMsgId.fetch_add(1);
    return id;
}

// The kind of a name the connection layer knows itself, or none.
std::unique_ptr<JsonMsg> CreateProtocolMsg(const std::wstring& name) {
    if (name == JsonMsgIdle::NameString) return std::make_unique<JsonMsgIdle>();
    if (name == JsonMsgPing::NameString) return std::make_unique<JsonMsgPing>();
    if (name == JsonMsgAck::NameString) return std::make_unique<JsonMsgAck>();
    if (name == JsonMsgAtt::NameString) return std::make_unique<JsonMsgAtt>();
    if (name == JsonMsgError::NameString) return std::make_unique<JsonMsgError>();
    if (name == JsonMsgOk::NameString) return std::make_unique<JsonMsgOk>(0);
    return nullptr;
}

} // namespace

// The id is taken at construction; Deserialize overwrites it with the received "msg_id".
JsonMsg::JsonMsg(const std::wstring& msgType) : MsgType(msgType), MsgId(TakeMsgId()) {}

ErrInfo JsonMsg::Serialize(JSON::Value& value) const {
    value[L"msg"] = MsgType;
    value[L"msg_id"] = MsgId;
    if (IsRequest) value[L"req"] = int64_t{1};
    // Zero fields are left out, and Deserialize reads an absent "ack_msg_id" or "att" back as 0,
    // so a round trip keeps them.
    if (AckMsgId != 0) value[L"ack_msg_id"] = AckMsgId;
    if (AttachmentSize != 0) value[L"att"] = static_cast<uint64_t>(AttachmentSize);
    return MAKE_ERR_INFO();
}

ErrInfo JsonMsg::Deserialize(const JSON::Value& value) {
    MsgId = static_cast<uint32_t>(value[L"msg_id"]);
    AckMsgId = value.TryGet<uint32_t>(L"ack_msg_id", 0);
    AttachmentSize = value.TryGet<uint32_t>(L"att", 0);
    return MAKE_ERR_INFO();
}

ErrInfo JsonMsg::ToPacket(Packet& packet, bool request, size_t maxPacketSize) const {
    try {
        JSON::Value value;
        ErrInfo err = Serialize(value);
        if (!err) return err;
        // A request adds "req" even when IsRequest is false; passing false never removes one that
        // Serialize wrote.
        if (request) value[L"req"] = int64_t{1};

        std::string text;
        value.GetStringUTF8(text);
        if (text.empty()) return MAKE_ERR_INFO().StrError("Can not deserialize msg");

        // For example, a 50-byte text with a 10-byte attachment needs 61 bytes and is refused when
        // maxPacketSize is 60; a maxPacketSize of 0 sets no limit.
        const size_t need = text.size() + 1 + Attachment.size();
        // Checked against the need, not only when the buffer is too small: a reused packet may
        // have more room than the limit, and the limit is about the datagram.
        if (maxPacketSize != 0 && need > maxPacketSize)
            return MAKE_ERR_INFO().StrError("Can not deserialize msg. Packet too small");
        // The buffer only grows; a larger reused buffer is kept, and the data size set next marks
        // the part in use.
        if (packet.GetBufSize() < need) packet.SetBufSize(need);

        packet.SetDataSize(need);
        uint8_t* out = packet.GetDataPtr();
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = 0;
        if (!Attachment.empty()) std::memcpy(out + text.size() + 1, Attachment.data(), Attachment.size());
        return MAKE_ERR_INFO();
    } catch (const std::exception& e) {
        return MAKE_ERR_INFO().StrError(e.what());
    }
}

ErrInfo JsonMsg::ToString(std::wstring& text) const {
    try {
        JSON::Value value;
        ErrInfo err = Serialize(value);
        if (!err) return err;
        text.clear();
        value.GetString(text);
        return MAKE_ERR_INFO();
    } catch (const std::exception& e) {
        return MAKE_ERR_INFO().StrError(e.what());
    }
}

// Never fails: on error it returns "ERROR:" followed by the error text instead of the JSON.
std::wstring JsonMsg::ToString() const {
    std::wstring text;
    ErrInfo err = ToString(text);
    if (err) return text;
    err.Silent();
    return L"ERROR:" + err.GetErrorStr();
}

std::unique_ptr<JsonMsg> JsonMsg::Create(const Packet& packet, const IJsonMsgFactory* factory, const SockAddr* from) {
    const size_t size = packet.GetDataSize();
    // The smallest datagram is one text byte plus the terminating zero.
    if (size < 2) return nullptr;
    const char* data = reinterpret_cast<const char*>(packet.GetDataPtr());
    const void* zero = std::memchr(data, 0, size);
    // No zero byte, or a zero as the very first byte (empty text), means the datagram holds no
    // message.
    if (zero == nullptr || zero == data) return nullptr;
    const size_t textSize = static_cast<size_t>(static_cast<const char*>(zero) - data);

    std::unique_ptr<JsonMsg> msg;
    try {
        // Malformed UTF-8 fails here as an empty text does.
        JSON::Value value;
        // A parse failure and a thrown exception both give nullptr, so the caller cannot tell them
        // apart.
        if (!JSON::Value::Parse(std::string_view(data, textSize), value)) return nullptr;
        msg = Create(value, factory, from);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!msg) return nullptr;

    // DeclaredAttachmentSize keeps what the text claimed, while AttachmentSize becomes what
    // actually arrived. For example, a 100-byte datagram with 80 bytes of text leaves 19 bytes
    // present, so a declared 30 yields 19.
    const size_t declared = msg->AttachmentSize;
    msg->DeclaredAttachmentSize = declared;
    if (declared == 0) return msg;
    // An attachment declared above MaxAttachmentBytes rejects the whole datagram, not just the
    // attachment.
    if (declared > MaxAttachmentBytes) return nullptr;
    // Cannot underflow: the zero byte lies inside the data, so textSize is at most size - 1.
    const size_t present = size - textSize - 1;
    const size_t taken = present < declared ? present : declared;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data + textSize + 1);
    msg->Attachment.assign(bytes, bytes + taken);
    msg->AttachmentSize = taken;
    return msg;
}

std::unique_ptr<JsonMsg> JsonMsg::Create(const JSON::Value& value, const IJsonMsgFactory* factory, const SockAddr* from) {
    if (value.Type() != JSON::typeObject) return nullptr;
    try {
        const JSON::Value* name = value.Find(L"msg");
        if (name == nullptr) return nullptr;
        const std::wstring& msgType = static_cast<const std::wstring&>(*name);
        if (msgType.empty()) return nullptr;

        // The protocol's own names are tried first, so a user factory cannot replace those kinds.
        std::unique_ptr<JsonMsg> msg = CreateProtocolMsg(msgType);
        if (!msg && factory != nullptr) msg = factory->CreateJsonMsg(msgType);
        if (!msg) return nullptr;

        ErrInfo err = msg->Deserialize(value);
        if (!err) {
            err.Silent();  // a bad datagram is reported by the layer above, once
            return nullptr;
        }
        // The sender address is optional; without it AddrFrom keeps its default.
        if (from != nullptr) msg->AddrFrom = *from;
        return msg;
    } catch (const std::exception&) {
        return nullptr;
    }
}

ErrInfo JsonMsgAtt::Serialize(JSON::Value& value) const {
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err) return err;
    value[L"leader_id"] = LeaderId;
    value[L"seg_count"] = TotalSegments;
    value[L"seg_number"] = SegmentNumber;
    return err;
}

ErrInfo JsonMsgAtt::Deserialize(const JSON::Value& value) {
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err) return err;
    // These reads run only after the base fields succeed, because a failed base Deserialize
    // returns first.
    LeaderId = static_cast<uint32_t>(value[L"leader_id"]);
    TotalSegments = static_cast<uint32_t>(value[L"seg_count"]);
    SegmentNumber = static_cast<uint32_t>(value[L"seg_number"]);
    return err;
}

ErrInfo JsonMsgError::Serialize(JSON::Value& value) const {
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err) return err;
    value[L"code"] = Code;
    value[L"txt"] = Txt;
    return err;
}

ErrInfo JsonMsgError::Deserialize(const JSON::Value& value) {
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err) return err;
    Code = static_cast<uint32_t>(value[L"code"]);
    Txt = static_cast<const std::wstring&>(value[L"txt"]);
    return err;
}

} // namespace Network
