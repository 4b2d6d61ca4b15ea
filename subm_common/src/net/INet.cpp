#include "net/INet.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/utfconv.h"

void closesocket(SOCKET handle) {
    // Not retried on EINTR: on Linux the descriptor is gone whatever close reports.
    ::close(handle);
}

int GetLastSocketError() { return errno; }

bool isConnectInProgress(int code) { return code == EINPROGRESS; }

bool InitWinSocks() { return true; }

namespace Network {

namespace {

std::wstring Widen(const char* ascii) {
    std::wstring out;
    for (; *ascii; ++ascii) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*ascii)));
    return out;
}

} // namespace

void SockAddr::Clear() noexcept {
    _SockaddrIn._Family = AF_INET;
    _SockaddrIn._Port = 0;
    _SockaddrIn._Addr = UnsetAddrMarker;
    std::memset(_SockaddrIn._Zero, 0, sizeof(_SockaddrIn._Zero));
}

bool SockAddr::Set(const char* text) {
    Clear();
    if (text == nullptr) return false;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    const long port = std::strtol(colon + 1, nullptr, 10);
    const std::string address(text, static_cast<size_t>(colon - text));
    return Set(address.c_str(), port);
}

bool SockAddr::Set(const std::wstring& text) {
    Clear();
    if (text.empty()) return false;
    return Set(text::UTF16_UTF8(text).c_str());
}

bool SockAddr::Set(const char* text, long port) {
    Clear();
    if (text == nullptr || *text == '\0') return false;
    in_addr parsed{};
    if (inet_aton(text, &parsed) == 0) return false;
    _SockaddrIn._Addr = parsed.s_addr;
    _SockaddrIn._Port = static_cast<uint16_t>(port);
    return IsSet();
}

bool SockAddr::Set(const std::wstring& text, long port) {
    Clear();
    if (text.empty()) return false;
    return Set(text::UTF16_UTF8(text).c_str(), port);
}

std::wstring SockAddr::ToStringWithoutPort() const {
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &_SockaddrIn._Addr, buf, sizeof(buf)) == nullptr) return std::wstring();
    return Widen(buf);
}

std::wstring SockAddr::ToString() const {
    std::wstring out = ToStringWithoutPort();
    if (out.empty()) return out;
    out += L':';
    out += std::to_wstring(GetPort());
    return out;
}

bool SockAddr::operator==(const SockAddr& other) const noexcept {
    return _SockaddrIn._Family == other._SockaddrIn._Family && _SockaddrIn._Addr == other._SockaddrIn._Addr &&
           GetPort() == other.GetPort();
}

bool SockAddr::operator<(const SockAddr& other) const noexcept {
    if (_SockaddrIn._Family != other._SockaddrIn._Family) return _SockaddrIn._Family < other._SockaddrIn._Family;
    if (_SockaddrIn._Addr != other._SockaddrIn._Addr) return _SockaddrIn._Addr < other._SockaddrIn._Addr;
    return GetPort() < other.GetPort();
}

void Packet::PopFront(size_t n) {
    if (n >= _Data.size()) {
        _Data.clear();
        return;
    }
    _Data.erase(_Data.begin(), _Data.begin() + static_cast<std::ptrdiff_t>(n));
}

PacketUniqPtr AllocateUdpPacket(size_t bufSize) { return std::make_unique<Packet>(bufSize); }

// --- packet pool ---------------------------------------------------------------------------------

// A packet that lives in a pool slot: its byte buffer is the slot's, lent for the packet's life,
// and deleting it hands slot and buffer back instead of freeing them.
class PacketPool::Pooled final : public Packet {
public:
    explicit Pooled(Slot& slot) noexcept;
    ~Pooled() override;
    Pooled(const Pooled&) = delete;
    Pooled& operator=(const Pooled&) = delete;

    // Made only in a slot, with the global placement form.
    static void* operator new(size_t) = delete;
    // What `delete` of a pooled packet ends in (the destructor is virtual, so this is found
    // through any Packet pointer).
    static void operator delete(void* object) noexcept;

private:
    Slot& _Slot;
};

struct PacketPool::Slot {
    // Room for a Pooled packet, after a header that points back to this slot: the delete
    // operator gets only the object's address.
    static constexpr size_t HeaderSize = (sizeof(Slot*) + alignof(Pooled) - 1) / alignof(Pooled) * alignof(Pooled);
    alignas(alignof(std::max_align_t) > alignof(Pooled) ? alignof(std::max_align_t) : alignof(Pooled))
        unsigned char Storage[HeaderSize + sizeof(Pooled)];
    PacketPool* Pool = nullptr;
    uint32_t Index = 0;
    Packet::DataBuf Buffer;              // the byte buffer while the packet is in the pool
    std::shared_ptr<PacketPool> Keep;    // set while the packet is out: the pool outlives it

    void* Object() noexcept { return Storage + HeaderSize; }
    static Slot* Of(void* object) noexcept {
        Slot* slot = nullptr;
        std::memcpy(&slot, static_cast<unsigned char*>(object) - HeaderSize, sizeof slot);
        return slot;
    }
};

// The data size is what the last user left: a reader sets it anyway, and clearing it would make
// that reader zero the whole buffer again for every datagram.
PacketPool::Pooled::Pooled(Slot& slot) noexcept : Packet(0), _Slot(slot) { _Data.swap(slot.Buffer); }

PacketPool::Pooled::~Pooled() { _Slot.Buffer.swap(_Data); }

void PacketPool::Pooled::operator delete(void* object) noexcept {
    Slot* slot = Slot::Of(object);
    // Taken out before the slot is free again: the next Take sets it anew.
    std::shared_ptr<PacketPool> keep = std::move(slot->Keep);
    slot->Pool->Give(slot->Index);
}

std::shared_ptr<PacketPool> PacketPool::Create(size_t count, size_t bufSize) {
    return std::shared_ptr<PacketPool>(new PacketPool(count, bufSize));
}

PacketPool::PacketPool(size_t count, size_t bufSize) : _Count(count), _BufSize(bufSize) {
    size_t cells = 1;
    while (cells < count) cells <<= 1;
    _Mask = cells - 1;
    _Cells = std::make_unique<Cell[]>(cells);
    for (size_t i = 0; i < cells; ++i) _Cells[i].Turn.store(i, std::memory_order_relaxed);
    _Slots = std::make_unique<Slot[]>(count);
    for (size_t i = 0; i < count; ++i) {
        Slot& slot = _Slots[i];
        slot.Pool = this;
        slot.Index = static_cast<uint32_t>(i);
        Slot* self = &slot;
        std::memcpy(slot.Storage, &self, sizeof self);
        slot.Buffer.reserve(bufSize);
        Give(static_cast<uint32_t>(i));
    }
}

// Every packet is back by now: each one out holds the pool.
PacketPool::~PacketPool() = default;

PacketUniqPtr PacketPool::Take() noexcept {
    uint32_t index = 0;
    if (!Pop(index)) return nullptr;
    Slot& slot = _Slots[index];
    slot.Keep = shared_from_this();
    return PacketUniqPtr(::new (slot.Object()) Pooled(slot));
}

size_t PacketPool::Available() const noexcept {
    const size_t tail = _Tail.load(std::memory_order_relaxed);
    const size_t head = _Head.load(std::memory_order_relaxed);
    return tail >= head ? tail - head : 0;
}

// The queue never holds more than _Count numbers and has room for at least as many, so a give
// always finds a cell whose turn has come.
void PacketPool::Give(uint32_t index) noexcept {
    size_t pos = _Tail.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = _Cells[pos & _Mask];
        const size_t turn = cell.Turn.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(turn) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (_Tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.Index = index;
                cell.Turn.store(pos + 1, std::memory_order_release);
                return;
            }
        } else {
            pos = _Tail.load(std::memory_order_relaxed);
        }
    }
}

bool PacketPool::Pop(uint32_t& index) noexcept {
    size_t pos = _Head.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = _Cells[pos & _Mask];
        const size_t turn = cell.Turn.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(turn) - static_cast<std::ptrdiff_t>(pos + 1);
        if (diff == 0) {
            if (_Head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                index = cell.Index;
                cell.Turn.store(pos + _Mask + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;
        } else {
            pos = _Head.load(std::memory_order_relaxed);
        }
    }
}

} // namespace Network
