#include "protocol/JsonUdpConnect.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "diag/IEnvironment.h"
#include "util/StdStringFormat.h"
#include "util/myhirestimer.h"

namespace Network {

namespace {

constexpr uint64_t NsPerMs = 1000000;
// Longest sleep of an idle worker. Everything it waits for has a due time of its own (a repeat,
// the ping, a collection's end) that it plans its sleep by, and whatever becomes due sooner
// kicks it, so this only bounds how late a Stop request would be noticed if its event were ever
// lost; an idle connection's worker wakes once a second instead of ten times.
constexpr uint32_t IdleWaitMs = 1000;
// A collection without a new segment for this long is given up: its sender has given up on
// the segment long before (three sends 300 ms apart by default).
constexpr uint64_t CollectionTimeoutMs = 3000;
// Segmented transfers of this many senders are collected at once; a further sender's leader
// replaces the collection that waited longest.
constexpr size_t MaxCollections = 4;
// A user this far behind: a new message is neither acknowledged nor kept, so its sender
// repeats it later instead of the queue growing without bound.
constexpr size_t MaxPendingReceived = 1024;
// Errors waiting for the user beyond this are dropped (each still logs itself).
constexpr size_t MaxPendingErrors = 256;
constexpr uint64_t DropNoteIntervalMs = 60000;

bool IsPing(const JsonMsg& msg) { return msg.MsgType == JsonMsgPing::NameString; }

} // namespace

IJsonUdpConnectPtr JsonUdpFactory::CreateJsonUdpConnect(const ComponentInfo& compInfo, INetManager& netManager) {
    return std::make_shared<JsonUdpConnect>(compInfo, netManager);
}

std::wstring ConnectionStatistic::ToString() const {
    return wstring_format(L"MsgSent=%d, MsgReceived=%d, RepeatMsgSent=%d, RepeatAckSent=%d, DupMsgReceived=%d, "
                          L"DupAckReceived=%d, MaxAckMs=%d",
                          MsgSent, MsgReceived, RepeatMsgSent, RepeatAckSent, DupMsgReceived, DupAckReceived,
                          MaxAckMs);
}

bool OutgoingMsg::IsLastInSequence() const {
    if (!IsValid()) return false;
    if (MsgPart == MsgComplete) return MsgComplete->AttachmentSize == 0 || !MsgComplete->Attachment.empty();
    const auto* segment = dynamic_cast<const JsonMsgAtt*>(MsgPart.get());
    return segment != nullptr && segment->SegmentNumber + 1 == segment->TotalSegments;
}

JsonUdpConnect::JsonUdpConnect(const ComponentInfo& compInfo, INetManager& netManager)
    : Thread([this] { return Process(); }),
      DeliverThread([this] { return Deliver(); }),
      CompInfo(compInfo),
      Manager(JsonUdpFactory::CreateJsonUdpManager(compInfo, netManager)),
      Debuglog(Environment()->DebugLog()),
      Event(CreateEvent(nullptr, false, false, nullptr)) {
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

JsonUdpConnect::~JsonUdpConnect() {
    Stop();
    Thread.StopThread();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _deliverExit = true;
    }
    _deliverWake.notify_all();
    DeliverThread.StopThread();
    CloseHandle(Event);
    if (_wakeFd >= 0) close(_wakeFd);
}

ErrInfo JsonUdpConnect::Init(const JsonUdpManagerInfo&) {
    return MAKE_ERR_INFO().StrError("Method not available");
}

ErrInfo JsonUdpConnect::Init(const JsonUdpConnectInfo& connectInfo) {
    Stop();
    JsonUdpManagerInfo managerInfo = connectInfo.ManagerInfo;
    managerInfo.Receiver = this;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        Info = connectInfo;
    }
    return Manager->Init(managerInfo);
}

ErrInfo JsonUdpConnect::Start() {
    Stop();
    std::lock_guard<std::mutex> startStop(StartStopMutex);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stat = ConnectionStatistic();
        // An entry left outstanding by a Stop gets its full number of sends again.
        _transmissions = 0;
    }
    ErrInfo err = Manager->Start();
    if (!err.IsOk()) {
        Manager->Stop();
        return err;
    }
    StopRequest = false;
    if (!Thread.StartThread()) {
        Manager->Stop();
        return MAKE_ERR_INFO().StrError("Can not start the connection's worker thread");
    }
    // The delivery thread lives until destruction, so that Stop and Start from inside a
    // callback never have to end the thread they run on.
    if (!_deliverThreadStarted) {
        if (!DeliverThread.StartThread()) {
            StopRequest = true;
            SetEvent(Event);
            Thread.StopThread();
            Manager->Stop();
            return MAKE_ERR_INFO().StrError("Can not start the connection's delivery thread");
        }
        _deliverThreadStarted = true;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _deliveryOn = true;
    }
    Started = true;
    WakeDeliverer();  // what was received or reported while stopped goes to the user now
    SetEvent(Event);  // what was queued while stopped leaves now
    return MAKE_ERR_INFO();
}

void JsonUdpConnect::Stop() {
    const bool onDeliveryThread = _deliverThreadId.load() == std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> startStop(StartStopMutex);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _deliveryOn = false;
            ++_readGeneration;
        }
        // A delivery thread reading the socket gives it back before the socket closes under
        // it. Inside a callback it reads nothing, also when it keeps the reading (a prompt
        // receiver): it gives that back when the callback returns, and a callback that calls
        // Stop or Start must not be waited for here, under StartStopMutex.
        WakeDeliverer();
        if (!onDeliveryThread) {
            std::unique_lock<std::mutex> lock(_mutex);
            _deliverIdle.wait(lock, [this] { return !_readingHere || _inCallback; });
        }
        Manager->Stop();
        if (Started) {
            StopRequest = true;
            SetEvent(Event);
            Thread.StopThread();
            Started = false;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _deliveryOn = false;
    }
    // Outside StartStopMutex: the callback waited for may itself call Stop or Start. From the
    // callback itself there is nothing to wait for.
    if (onDeliveryThread) return;
    std::unique_lock<std::mutex> lock(_mutex);
    _deliverIdle.wait(lock, [this] { return !_inCallback || _deliveryOn; });
}

bool JsonUdpConnect::IsStarted() { return Started; }

ErrInfo JsonUdpConnect::SetDefaultSendAddr(const SockAddr& addr) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        Info.ManagerInfo.DefaultSendAddr = addr;
    }
    return Manager->SetDefaultSendAddr(addr);
}

SockAddr JsonUdpConnect::GetDefaultSendAddr() { return Manager->GetDefaultSendAddr(); }

ErrInfo JsonUdpConnect::SendDirect(const JsonMsgPtr& msg, const SockAddr& addr) { return Manager->SendDirect(msg, addr); }

ErrInfo JsonUdpConnect::Send(const JsonMsgPtr& msg, const SockAddr& addr) {
    if (!msg) return MAKE_ERR_INFO().StrError("Can not deserialize msg");
    uint32_t limit;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        limit = Info.Params.MsgMaxAttachmentBytes;
    }
    const size_t size = msg->Attachment.size();
    msg->AttachmentSize = size;
    std::vector<OutgoingMsg> entries;
    // A limit of 0 cannot make segments (there would be no end of them): no segmentation.
    if (size <= limit || limit == 0) {
        entries.push_back(OutgoingMsg{msg, msg, addr});
    } else {
        SplitIntoSegments(msg, addr, limit, entries);
    }

    JsonMsgPtr toSend;
    SockAddr sendAddr;
    bool wakeWorker = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (OutgoingMsg& entry : entries) _toSendList.push_back(std::move(entry));
        // Nothing outstanding: the message leaves from here, without waking the worker. While
        // stopped it waits for Start.
        if (Started) TakeNextUnderLock(hrt::GetClock(), toSend, sendAddr, wakeWorker);
    }
    // A failed transmission stays outstanding: the timeout repeats it or gives up on it.
    if (toSend) Transmit(toSend, sendAddr);
    if (wakeWorker) SetEvent(Event);
    return MAKE_ERR_INFO();
}

void JsonUdpConnect::SplitIntoSegments(const JsonMsgPtr& msg, const SockAddr& addr, uint32_t limit,
                                       std::vector<OutgoingMsg>& entries) {
    const size_t size = msg->Attachment.size();
    const size_t count = (size + limit - 1) / limit;
    entries.reserve(count + 1);
    entries.push_back(OutgoingMsg{msg, msg, addr});
    for (size_t j = 0; j < count; ++j) {
        auto segment = std::make_shared<JsonMsgAtt>();
        segment->LeaderId = msg->MsgId;
        segment->SegmentNumber = static_cast<uint32_t>(j);
        segment->TotalSegments = static_cast<uint32_t>(count);
        const size_t offset = j * limit;
        const size_t bytes = std::min<size_t>(limit, size - offset);
        segment->Attachment.assign(msg->Attachment.begin() + static_cast<std::ptrdiff_t>(offset),
                                   msg->Attachment.begin() + static_cast<std::ptrdiff_t>(offset + bytes));
        segment->AttachmentSize = bytes;
        entries.push_back(OutgoingMsg{msg, std::move(segment), addr});
    }
    // The leader now travels with its declared size but without bytes.
    msg->Attachment.clear();
    msg->Attachment.shrink_to_fit();
}

ConnectionStatistic JsonUdpConnect::Statistics() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stat;
}

void JsonUdpConnect::Transmit(const JsonMsgPtr& msg, const SockAddr& addr) {
    ErrInfo err = Manager->SendDirect(msg, addr);
    if (!err.IsOk()) QueueError(std::move(err));
}

bool JsonUdpConnect::QueueErrorUnderLock(ErrInfo err) {
    if (_errorList.size() >= MaxPendingErrors) return false;  // err logs itself
    _errorList.push_back(std::move(err));
    return true;
}

void JsonUdpConnect::QueueError(ErrInfo err) {
    bool queued;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        queued = QueueErrorUnderLock(std::move(err));
    }
    if (queued) WakeDeliverer();
}

void JsonUdpConnect::LogNote(const std::wstring& note) {
    if (!note.empty()) DbgLogRecord(Debuglog, DbgLevel::ErrorsOnly, note);
}

void JsonUdpConnect::OnMsgDelivered(IJsonUdpManager*, const JsonMsgPtr&) {}

void JsonUdpConnect::OnError(IJsonUdpManager*, ErrInfo err) { QueueError(std::move(err)); }

void JsonUdpConnect::OnMsgReceived(IJsonUdpManager*, const JsonMsgPtr& msg, const SockAddr& from) {
    if (!msg) return;

    if (const auto* ack = dynamic_cast<const JsonMsgAck*>(msg.get())) {
        JsonMsgPtr next;
        SockAddr nextAddr;
        bool wakeWorker = false;
        bool delivered = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Read under the lock that orders it after _lastSentTicks, so the difference below
            // cannot turn negative.
            const uint64_t now = hrt::GetClock();
            _pingTimeoutStartTime = now;
            if (_lastSent.IsValid() && _lastSent.MsgPart->MsgId == ack->AckMsgId) {
                if (_lastSent.IsLastInSequence()) {
                    _deliveredList.push_back(_lastSent.MsgComplete);
                    delivered = true;
                }
                if (IsPing(*_lastSent.MsgComplete)) ++_stat.PingAckReceived;
                _lastSent.Clear();
                ++_stat.MsgSent;
                const uint64_t ackMs = now > _lastSentTicks ? (now - _lastSentTicks) / NsPerMs : 0;
                _stat.MaxAckMs = std::max<uint32_t>(_stat.MaxAckMs, static_cast<uint32_t>(std::min<uint64_t>(ackMs, UINT32_MAX)));
                // The next entry leaves at once, from here.
                TakeNextUnderLock(now, next, nextAddr, wakeWorker);
                // Or the queue is idle now and the ping's time counts: a worker that planned its
                // sleep around the repeat of this entry may sleep past it.
                if (const std::optional<uint64_t> ping = PingDueUnderLock(); ping && *ping < _workerWakeAt) wakeWorker = true;
            } else {
                ++_stat.DupAckReceived;
            }
        }
        if (next) Transmit(next, nextAddr);
        if (wakeWorker) SetEvent(Event);
        if (delivered) WakeDeliverer();
        return;
    }

    bool acknowledge = true;
    bool queued = false;
    std::wstring note;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const uint64_t now = hrt::GetClock();
        _pingTimeoutStartTime = now;
        if (_lastReceived && _lastReceived->MsgId == msg->MsgId && _lastAddrFrom == from) {
            // Acknowledged again: the peer repeats because our earlier acknowledgement was lost.
            ++_stat.DupMsgReceived;
            ++_stat.RepeatAckSent;
        } else if (_receiveList.size() >= MaxPendingReceived) {
            acknowledge = false;
            ++_stat.MsgRefused;
        } else {
            _lastReceived = msg;
            _lastAddrFrom = from;
            queued = HandleIncomingMessage(msg, from, now, note);
            ++_stat.MsgReceived;
        }
        if (IsPing(*msg)) ++_stat.PingReceived;
    }
    if (acknowledge) {
        ErrInfo err = Manager->SendDirect(std::make_shared<JsonMsgAck>(msg->MsgId), from);
        if (!err.IsOk()) QueueError(std::move(err));
    }
    if (queued) WakeDeliverer();
    LogNote(note);
}

void JsonUdpConnect::NoteDroppedCollection(const IncomingMsg& collection, const wchar_t* why, uint64_t now,
                                           std::wstring& note) {
    ++_dropsSinceNote;
    if (_dropNoteTicks != 0 && now - _dropNoteTicks < DropNoteIntervalMs * NsPerMs) return;
    const JsonMsg& m = *collection.Msg;
    note = wstring_format(L"%ls: unfinished message %u from %ls dropped (%zu of %zu attachment bytes): %ls",
                          CompInfo.LogId.c_str(), m.MsgId, collection.Addr.ToString().c_str(), m.AttachmentSize,
                          m.DeclaredAttachmentSize, why);
    if (_dropsSinceNote > 1) note += wstring_format(L"; %u dropped since the last such line", _dropsSinceNote);
    _dropsSinceNote = 0;
    _dropNoteTicks = now;
}

void JsonUdpConnect::ExpireCollectionsUnderLock(uint64_t now, std::wstring& note) {
    for (auto it = _collections.begin(); it != _collections.end();) {
        if (now - it->LastTicks >= CollectionTimeoutMs * NsPerMs) {
            NoteDroppedCollection(*it, L"no further segment arrived in time", now, note);
            it = _collections.erase(it);
        } else {
            ++it;
        }
    }
}

bool JsonUdpConnect::HandleIncomingMessage(const JsonMsgPtr& msg, const SockAddr& from, uint64_t now,
                                           std::wstring& note) {
    ExpireCollectionsUnderLock(now, note);
    auto own = std::find_if(_collections.begin(), _collections.end(),
                            [&](const IncomingMsg& c) { return c.Addr == from; });
    const auto* segment = dynamic_cast<const JsonMsgAtt*>(msg.get());

    if (segment != nullptr) {
        // Its leader never arrived, or its collection has already ended.
        if (own == _collections.end() || segment->LeaderId != own->Msg->MsgId) return false;
        JsonMsg& collected = *own->Msg;
        const size_t room = collected.DeclaredAttachmentSize - collected.AttachmentSize;
        if (segment->SegmentNumber != own->NextSegment || segment->IsAttachmentIncomplete() ||
            segment->AttachmentSize > room) {
            NoteDroppedCollection(*own, L"a segment out of order, incomplete or too large", now, note);
            _collections.erase(own);
            return false;
        }
        collected.Attachment.insert(collected.Attachment.end(), segment->Attachment.begin(), segment->Attachment.end());
        collected.AttachmentSize += segment->AttachmentSize;
        ++own->NextSegment;
        own->LastTicks = now;
        if (own->NextSegment != segment->TotalSegments) return false;
        const bool whole = !collected.IsAttachmentIncomplete();
        if (whole) {
            _receiveList.push_back(InternalMsg{own->Msg, own->Addr});
        } else {
            NoteDroppedCollection(*own, L"the last segment left bytes missing", now, note);
        }
        _collections.erase(own);
        return whole;
    }

    // A new message from the same sender ends its unfinished collection and is handled itself.
    if (own != _collections.end()) {
        NoteDroppedCollection(*own, L"a new message came from its sender", now, note);
        _collections.erase(own);
    }
    if (msg->IsAttachmentIncomplete()) {
        if (_collections.size() >= MaxCollections) {
            auto oldest = std::min_element(_collections.begin(), _collections.end(),
                                           [](const IncomingMsg& a, const IncomingMsg& b) { return a.LastTicks < b.LastTicks; });
            NoteDroppedCollection(*oldest, L"too many senders collecting at once", now, note);
            _collections.erase(oldest);
        }
        _collections.push_back(IncomingMsg{msg, from, 0, now});
        return false;
    }
    _receiveList.push_back(InternalMsg{msg, from});
    return true;
}

std::optional<uint64_t> JsonUdpConnect::PingDueUnderLock() const {
    if (!Info.Params.Ping || !Info.ManagerInfo.DefaultSendAddr.IsSet() || _lastSent.IsValid() || !_toSendList.empty())
        return std::nullopt;
    return _pingTimeoutStartTime + static_cast<uint64_t>(Info.Params.PingTimeout) * NsPerMs;
}

uint32_t JsonUdpConnect::WaitMillisecs() {
    std::lock_guard<std::mutex> lock(_mutex);
    const uint64_t now = hrt::GetClock();
    uint64_t wait = IdleWaitMs;
    // Sleep exactly until the repeat or the ping is due instead of polling.
    if (_lastSent.IsValid() && Info.Params.MsgTimeoutMs > 0) {
        const uint64_t due = _lastSentTicks + static_cast<uint64_t>(Info.Params.MsgTimeoutMs) * NsPerMs;
        wait = std::min<uint64_t>(wait, due > now ? (due - now) / NsPerMs + 1 : 0);
    }
    // The ping waits for an idle send queue (see ProcessStep), so only then is its time a reason
    // to wake; otherwise an overdue ping would make the worker spin.
    if (const std::optional<uint64_t> due = PingDueUnderLock())
        wait = std::min<uint64_t>(wait, *due > now ? (*due - now + NsPerMs - 1) / NsPerMs : 0);
    // A collection without a new segment ends on time, not at the next idle wake.
    for (const IncomingMsg& collection : _collections) {
        const uint64_t due = collection.LastTicks + CollectionTimeoutMs * NsPerMs;
        wait = std::min<uint64_t>(wait, due > now ? (due - now + NsPerMs - 1) / NsPerMs : 0);
    }
    _workerWakeAt = now + wait * NsPerMs;
    return static_cast<uint32_t>(wait);
}

bool JsonUdpConnect::TakeNextUnderLock(uint64_t now, JsonMsgPtr& toSend, SockAddr& sendAddr, bool& wakeWorker) {
    if (_lastSent.IsValid() || _toSendList.empty()) return false;
    _lastSent = std::move(_toSendList.front());
    _toSendList.pop_front();
    _lastSentTicks = now;
    _transmissions = 1;
    toSend = _lastSent.MsgPart;
    sendAddr = _lastSent.SendAddr;
    // The worker sleeps at most IdleWaitMs and then plans for the new entry itself; it needs a
    // kick only when the repeat is due before it would wake.
    const int64_t timeoutMs = Info.Params.MsgTimeoutMs;
    if (timeoutMs > 0 && now + static_cast<uint64_t>(timeoutMs) * NsPerMs < _workerWakeAt) wakeWorker = true;
    return true;
}

void JsonUdpConnect::WakeDeliverer() {
    _deliverWake.notify_one();
    if (_pollWaiting.load(std::memory_order_acquire)) {
        const uint64_t one = 1;
        // A full counter (never in practice) wakes the poll all the same.
        [[maybe_unused]] const ssize_t written = write(_wakeFd, &one, sizeof(one));
    }
}

bool JsonUdpConnect::ReadWhileIdle() {
    SOCKET handle = _heldHandle;
    if (handle == INVALID_SOCKET) {
        {
            // Taken before the reading: a Stop in between makes this reading stale at once.
            std::lock_guard<std::mutex> lock(_mutex);
            _heldGeneration = _readGeneration;
        }
        handle = Manager->TakeOverReading();
        if (handle == INVALID_SOCKET) return false;
    }
    bool ok = true;
    bool keep = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_deliverExit || !_deliveryOn || _heldGeneration != _readGeneration) break;
            if (HasDeliveriesUnderLock()) {
                keep = Info.Params.PromptReceiver;
                break;
            }
            // Under _mutex: whoever queues work after this sees the flag and writes _wakeFd.
            _pollWaiting.store(true, std::memory_order_release);
        }
        pollfd fds[2] = {{handle, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        const int code = errno;
        _pollWaiting.store(false, std::memory_order_release);
        if (n < 0) {
            if (code == EINTR) continue;
            ok = false;
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] const ssize_t got = read(_wakeFd, &count, sizeof(count));
        }
        if (fds[0].revents & POLLNVAL) {
            ok = false;
            break;
        }
        // Acknowledges and queues on this thread, as the service thread would.
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) Manager->ReadNow();
    }
    if (ok && keep) {
        _heldHandle = handle;
        return true;
    }
    ReleaseReading();
    return ok;
}

void JsonUdpConnect::ReleaseReading() {
    _heldHandle = INVALID_SOCKET;
    // The socket it was taken on, also when a Stop has closed it since.
    Manager->HandBackReading();
}

bool JsonUdpConnect::HasDeliveriesUnderLock() const {
    return !_errorList.empty() || !_deliveredList.empty() || !_receiveList.empty();
}

int JsonUdpConnect::Deliver() {
    _deliverThreadId = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(_mutex);
    // Set when taking reading over failed: wait for the service thread's next delivery instead
    // of trying again at once.
    bool readFailed = false;
    while (!_deliverExit) {
        // A reading kept through the callbacks ends with the deliveries and with its socket.
        if (_heldHandle != INVALID_SOCKET && (!_deliveryOn || _heldGeneration != _readGeneration)) {
            lock.unlock();
            ReleaseReading();
            lock.lock();
            _readingHere = false;
            _deliverIdle.notify_all();
            continue;
        }
        if (!_deliveryOn || !HasDeliveriesUnderLock()) {
            if (_deliveryOn && !readFailed && _wakeFd >= 0) {
                _readingHere = true;
                lock.unlock();
                readFailed = !ReadWhileIdle();
                lock.lock();
                _readingHere = _heldHandle != INVALID_SOCKET;
                _deliverIdle.notify_all();
                continue;
            }
            _deliverWake.wait(lock);
            readFailed = false;
            continue;
        }
        // One of each kind per pass, so that neither waits behind a long run of another.
        ErrInfo error;
        JsonMsgPtr delivered;
        InternalMsg received;
        const bool gotError = !_errorList.empty();
        if (gotError) {
            error = std::move(_errorList.front());
            _errorList.pop_front();
        }
        if (!_deliveredList.empty()) {
            delivered = std::move(_deliveredList.front());
            _deliveredList.pop_front();
        }
        if (!_receiveList.empty()) {
            received = std::move(_receiveList.front());
            _receiveList.pop_front();
        }
        IJsonUdpReceiver* receiver = Info.ManagerInfo.Receiver;
        _inCallback = true;
        lock.unlock();
        if (receiver) {
            if (gotError) receiver->OnError(this, error);
            if (delivered) receiver->OnMsgDelivered(this, delivered);
            if (received.IsValid()) receiver->OnMsgReceived(this, received.Msg, received.Addr);
        }
        lock.lock();
        _inCallback = false;
        _deliverIdle.notify_all();
    }
    return 0;
}

void JsonUdpConnect::DropQueuedSegmentsOf(uint32_t leaderId) {
    while (!_toSendList.empty()) {
        const auto* segment = dynamic_cast<const JsonMsgAtt*>(_toSendList.front().MsgPart.get());
        if (segment == nullptr || segment->LeaderId != leaderId) return;
        _toSendList.pop_front();
    }
}

int JsonUdpConnect::Process() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _pingTimeoutStartTime = hrt::GetClock();
    }
    while (!StopRequest) {
        WaitForSingleObject(Event, WaitMillisecs());
        if (StopRequest) break;
        try {
            ProcessStep();
        } catch (const std::exception& e) {
            QueueError(MAKE_ERR_INFO().StrError(e.what()));
        }
    }
    return 0;
}

void JsonUdpConnect::ProcessStep() {
    JsonMsgPtr toSend;
    SockAddr sendAddr;
    bool gaveUp = false;
    std::wstring note;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const uint64_t now = hrt::GetClock();
        ExpireCollectionsUnderLock(now, note);
        const int64_t timeoutMs = Info.Params.MsgTimeoutMs;
        if (_lastSent.IsValid() && timeoutMs > 0 && now - _lastSentTicks >= static_cast<uint64_t>(timeoutMs) * NsPerMs) {
            // An entry left outstanding by a Stop starts counting anew (_transmissions 0); with
            // no retry limit it must never be given up.
            const uint32_t retries = Info.Params.MsgRetries;
            if (retries != 0 && _transmissions >= retries) {
                const auto* segment = dynamic_cast<const JsonMsgAtt*>(_lastSent.MsgPart.get());
                const uint32_t failedId = segment != nullptr ? segment->LeaderId : _lastSent.MsgPart->MsgId;
                _lastSent.Clear();
                DropQueuedSegmentsOf(failedId);
                gaveUp = QueueErrorUnderLock(MAKE_ERR_INFO().StrError("Protocol error. No ack received"));
            } else {
                ++_transmissions;
                _lastSentTicks = now;
                toSend = _lastSent.MsgPart;
                sendAddr = _lastSent.SendAddr;
                ++_stat.RepeatMsgSent;
            }
        }
        // The worker plans its own sleep after this step: no kick needed.
        bool wakeWorker = false;
        if (!toSend) TakeNextUnderLock(now, toSend, sendAddr, wakeWorker);
    }
    LogNote(note);
    if (gaveUp) WakeDeliverer();
    // A failed transmission stays outstanding: the timeout repeats it or gives up on it.
    if (toSend) Transmit(toSend, sendAddr);

    bool ping = false;
    SockAddr pingAddr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const uint64_t now = hrt::GetClock();
        // A ping is queued only on an idle send queue: on a dead line pings would otherwise
        // pile up faster than they are given up whenever PingTimeout is shorter than the
        // retry period.
        if (const std::optional<uint64_t> due = PingDueUnderLock(); due && now >= *due) {
            ping = true;
            pingAddr = Info.ManagerInfo.DefaultSendAddr;
            _pingTimeoutStartTime = now;
            ++_stat.PingSent;
        }
    }
    if (ping) Send(std::make_shared<JsonMsgPing>(), pingAddr);
}

} // namespace Network
