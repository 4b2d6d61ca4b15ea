// The reliable message connection: a datagram manager made reliable enough for device control.
// Every message sent must be acknowledged by the peer and is repeated until it is or until the
// retry limit gives up on it; every message received is acknowledged and an immediate repeat is
// recognised as a duplicate. One sent message is outstanding at a time, so messages leave in
// the order they were handed in. Large attachments travel as "attach" segments.
//
// Threads:
// - Send never waits for the peer, a callback or the socket's read pass: a message leaves from
//   the thread that makes it the outstanding one (the caller of Send when nothing is
//   outstanding, the socket service thread when the acknowledgement of the previous one
//   arrives, otherwise the worker), or waits in the queue.
// - The socket service thread acknowledges and matches what arrives; acknowledgements leave as
//   their datagram is read, whatever the user's callbacks are doing. While the delivery thread
//   has nothing to deliver it reads the socket itself instead (one thread less between a
//   datagram and its callback) and gives reading back to the service thread before it calls
//   the user - unless the receiver is prompt (JsonUdpConnectParams::PromptReceiver): it then
//   keeps reading through the callbacks, and what arrives meanwhile is read once they return.
// - The worker thread repeats, gives up and keeps the line alive; it never runs user code.
// - The delivery thread runs every call to the user's receiver (OnMsgDelivered, OnMsgReceived,
//   OnError), one at a time, in order, with no lock of the library held. A callback may call
//   Send, SendDirect, Statistics, Stop and Start of this connection and may wait for the peer
//   (a later message is then handed over once it returns). It must not destroy the connection.
// - Stop waits for a callback in progress to return (unless called from that callback), so
//   once it returns no callback runs until the next Start: do not call it while holding a lock
//   that a callback takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag/debug_log.h"
#include "protocol/IJsonUdpManager.h"
#include "util/WsaEventLinux.h"
#include "util/mythread.h"

namespace Network {

struct JsonUdpConnectParams {
    // Time after a (re)transmission without acknowledgement before the next repeat; 0 or less
    // disables repeats and the retry limit.
    int64_t MsgTimeoutMs = 300;
    // Total transmissions of one message before giving up on it; 0 means no limit.
    uint32_t MsgRetries = 3;
    // Largest attachment sent inside its message; larger ones go as segments of at most this.
    uint32_t MsgMaxAttachmentBytes = 1300;
    bool Ping = false;           // keep-alive on (needs a default send address)
    uint32_t PingTimeout = 1000; // ms of silence after which a "ping" is queued
    // The receiver's callbacks return at once: they never wait for the peer, for I/O or for a
    // lock held long. The delivery thread then keeps the socket's reading through them (two
    // system calls less per delivery, and no wake-up of the service thread for a datagram that
    // arrives meanwhile), so what arrives during a callback is read and acknowledged once it
    // returns. Leave it false for a receiver that may take long: acknowledgements then leave
    // whatever the callbacks do.
    bool PromptReceiver = false;
};

struct JsonUdpConnectInfo {
    JsonUdpManagerInfo ManagerInfo;  // its Receiver is the user of the connection
    JsonUdpConnectParams Params;
};

struct ConnectionStatistic {
    uint32_t MsgSent = 0;          // acknowledgements matching the outstanding message or segment
    uint32_t MsgReceived = 0;      // received non-acknowledgements, duplicates excluded
    uint32_t RepeatMsgSent = 0;    // repeated transmissions
    uint32_t RepeatAckSent = 0;    // acknowledgements sent again for duplicates
    uint32_t DupMsgReceived = 0;   // received duplicates
    uint32_t DupAckReceived = 0;   // acknowledgements matching no outstanding message
    uint32_t MaxAckMs = 0;         // longest time from last transmission to acknowledgement
    uint32_t PingSent = 0;         // keep-alive pings queued
    uint32_t PingReceived = 0;     // "ping" messages received, duplicates included
    uint32_t PingAckReceived = 0;  // acknowledgements of our own pings
    // Received messages neither acknowledged nor kept because the user was too far behind;
    // their senders repeat them.
    uint32_t MsgRefused = 0;

    std::wstring ToString() const;
};

// One entry of the send queue: what the user handed in, and the part of it that travels.
struct OutgoingMsg {
    JsonMsgPtr MsgComplete;  // the user's message
    JsonMsgPtr MsgPart;      // the message itself or one of its "attach" segments
    SockAddr SendAddr;       // unset: the default address

    bool IsValid() const { return MsgComplete && MsgPart; }
    void Clear() {
        MsgComplete.reset();
        MsgPart.reset();
    }
    // Whether the acknowledgement of this part completes the user's message.
    bool IsLastInSequence() const;
};

struct InternalMsg {
    JsonMsgPtr Msg;
    SockAddr Addr;
    bool IsValid() const { return Msg != nullptr; }
};

// A message whose attachment is still being collected from its segments: it belongs to one
// sender and one leader.
struct IncomingMsg {
    JsonMsgPtr Msg;             // the leader; its attachment grows with each accepted segment
    SockAddr Addr;              // its sender
    uint32_t NextSegment = 0;   // the segment number expected next
    uint64_t LastTicks = 0;     // hrt::GetClock of its last accepted datagram
};

class IJsonUdpConnect : public IJsonUdpManager {
public:
    using IJsonUdpManager::Init;
    // Stops a running connection and takes the settings. (The inherited Init taking only the
    // manager's settings fails with "Method not available".)
    virtual ErrInfo Init(const JsonUdpConnectInfo& connectInfo) = 0;
    // Queues msg for reliable delivery and returns at once; the outcome is reported through
    // the receiver (OnMsgDelivered or OnError). Any thread, any state. msg's attachment is
    // moved into segments when it exceeds the limit.
    virtual ErrInfo Send(const JsonMsgPtr& msg, const SockAddr& addr) = 0;
    virtual ConnectionStatistic Statistics() = 0;
};

class JsonUdpConnect final : public IJsonUdpConnect, public IJsonUdpReceiver {
public:
    // Made through JsonUdpFactory::CreateJsonUdpConnect; netManager must outlive the connection.
    JsonUdpConnect(const ComponentInfo& compInfo, INetManager& netManager);
    ~JsonUdpConnect() override;
    JsonUdpConnect(const JsonUdpConnect&) = delete;
    JsonUdpConnect& operator=(const JsonUdpConnect&) = delete;

    ErrInfo Init(const JsonUdpManagerInfo& info) override;
    ErrInfo Init(const JsonUdpConnectInfo& connectInfo) override;
    ErrInfo Start() override;
    // Queues and the outstanding entry survive a Stop and carry on after the next Start.
    void Stop() override;
    bool IsStarted() override;
    ErrInfo SetDefaultSendAddr(const SockAddr& addr) override;
    SockAddr GetDefaultSendAddr() override;
    // Immediate, unacknowledged, never repeated.
    ErrInfo SendDirect(const JsonMsgPtr& msg, const SockAddr& addr) override;
    ErrInfo Send(const JsonMsgPtr& msg, const SockAddr& addr) override;
    ConnectionStatistic Statistics() override;

    // The manager's calls; run on the socket service thread.
    void OnMsgDelivered(IJsonUdpManager* manager, const JsonMsgPtr& msg) override;
    void OnMsgReceived(IJsonUdpManager* manager, const JsonMsgPtr& msg, const SockAddr& from) override;
    void OnError(IJsonUdpManager* manager, ErrInfo err) override;

private:
    int Process();  // the worker's body
    void ProcessStep();
    int Deliver();  // the delivery thread's body
    // Decides how long the worker may sleep: until the outstanding entry's repeat is due.
    uint32_t WaitMillisecs();
    // When the keep-alive ping is due (hrt::GetClock ticks): none while it is off, has no
    // address, or the send queue is busy (a ping waits for an idle queue).
    std::optional<uint64_t> PingDueUnderLock() const;
    // Makes the next queued entry the outstanding one when there is none; under _mutex. True
    // when the caller must now transmit it (toSend, sendAddr); wakeWorker tells whether the
    // worker sleeps past the entry's repeat time.
    bool TakeNextUnderLock(uint64_t now, JsonMsgPtr& toSend, SockAddr& sendAddr, bool& wakeWorker);
    // Sends one datagram now; a failure goes to the user through the delivery thread.
    void Transmit(const JsonMsgPtr& msg, const SockAddr& addr);
    // Queues err for the user's OnError; under _mutex. False when nothing new was queued.
    bool QueueErrorUnderLock(ErrInfo err);
    void QueueError(ErrInfo err);
    // Under _mutex; true when the message was queued for the user. note receives a log line.
    bool HandleIncomingMessage(const JsonMsgPtr& msg, const SockAddr& from, uint64_t now, std::wstring& note);
    void ExpireCollectionsUnderLock(uint64_t now, std::wstring& note);
    // Records a dropped collection for the log, at most one line a minute; under _mutex.
    void NoteDroppedCollection(const IncomingMsg& collection, const wchar_t* why, uint64_t now, std::wstring& note);
    bool HasDeliveriesUnderLock() const;
    void WakeDeliverer();
    // The delivery thread with nothing to deliver: reads the socket until there is something
    // (or a Stop); false when it could not take reading over. For a prompt receiver it keeps
    // reading (_heldHandle) when it returns with something to deliver.
    bool ReadWhileIdle();
    // The delivery thread gives a kept reading back; outside _mutex.
    void ReleaseReading();
    void LogNote(const std::wstring& note);
    // The leader (its attachment emptied, its size kept) followed by the "attach" segments.
    static void SplitIntoSegments(const JsonMsgPtr& msg, const SockAddr& addr, uint32_t limit,
                                  std::vector<OutgoingMsg>& entries);
    void DropQueuedSegmentsOf(uint32_t leaderId);  // under _mutex

    os::MyThreadCb Thread;
    os::MyThreadCb DeliverThread;
    const ComponentInfo CompInfo;
    const IJsonUdpManagerPtr Manager;
    const IDebugLogPtr Debuglog;

    // Guards every field below up to StopRequest. Held only briefly, never while calling the
    // user's receiver or the socket.
    std::mutex _mutex;
    JsonUdpConnectInfo Info;
    ConnectionStatistic _stat;
    OutgoingMsg _lastSent;           // the outstanding entry; invalid when none
    JsonMsgPtr _lastReceived;        // previous accepted message, for the duplicate filter
    SockAddr _lastAddrFrom;          // its sender
    std::vector<IncomingMsg> _collections;  // at most one per sender, a few senders at a time
    uint64_t _lastSentTicks = 0;     // hrt::GetClock of the last transmission
    uint32_t _transmissions = 0;     // of the outstanding entry since it became outstanding
    uint64_t _workerWakeAt = 0;      // hrt::GetClock at which the sleeping worker wakes
    uint64_t _pingTimeoutStartTime = 0;  // hrt::GetClock at the start of the current silence
    uint64_t _dropNoteTicks = 0;     // when the last dropped-collection line was logged
    uint32_t _dropsSinceNote = 0;    // dropped collections not yet logged

    std::deque<OutgoingMsg> _toSendList;
    std::deque<InternalMsg> _receiveList;    // received, waiting for the user
    std::deque<JsonMsgPtr> _deliveredList;   // acknowledged, waiting for the user
    std::deque<ErrInfo> _errorList;          // failures waiting for the user's OnError

    bool _deliveryOn = false;        // the delivery thread may call the user (Start to Stop)
    bool _inCallback = false;        // the delivery thread is inside a user callback
    bool _deliverExit = false;       // the delivery thread ends (destruction)
    bool _deliverThreadStarted = false;
    bool _readingHere = false;       // the delivery thread has taken the socket's reading over
    // Counts Stops: a reading kept across callbacks belongs to the socket of one Start.
    uint64_t _readGeneration = 0;
    uint64_t _heldGeneration = 0;    // _readGeneration when the kept reading was taken
    SOCKET _heldHandle = INVALID_SOCKET;  // the kept reading; the delivery thread's own
    // The delivery thread waits in poll (set under _mutex): wake it through _wakeFd.
    std::atomic<bool> _pollWaiting{false};
    int _wakeFd = -1;                // eventfd; -1: the delivery thread never reads itself
    std::condition_variable _deliverWake;   // work for the delivery thread, or its end
    std::condition_variable _deliverIdle;   // a callback returned
    std::atomic<std::thread::id> _deliverThreadId{};

    HANDLE Event;                    // auto-reset; wakes the worker
    std::atomic<bool> StopRequest{false};
    std::atomic<bool> Started{false};
    std::mutex StartStopMutex;       // serialises Start and Stop
};

} // namespace Network
