/*
 * Keeps one cached entry per tuner unit for FM frequency, signal quality and RDS data, filled from
 * the device's JSON-over-UDP replies and copied out by the Get methods. OnInit sizes each cache to
 * the input count and asks for all three; OnMsgReceived routes each reply by its type to a handler
 * that checks list lengths, copies the values under _JsonUdpMessageMutex and records the reply's
 * id in the matching _last...MsgId field. Cleanup empties the caches and zeroes the ids, and runs
 * from the constructor, OnInit and OnDeinit.
 */
#include "audiodevs/OstrelDeviceQm412.h"

#include <memory>

namespace Ostrel {

DeviceQm412::DeviceQm412(Network::INetManager& jsonUdpNetMan, Network::INetManager& rtpNetMan)
    : DeviceBase(jsonUdpNetMan, rtpNetMan) {
    // Starts with empty caches and zeroed ids, the same state OnDeinit leaves, so nothing from an
    // earlier session exists before Init.
    Cleanup();
}

// Here, not in the base: the hooks and caches of this class must still exist while it runs.
DeviceQm412::~DeviceQm412() { Deinit(); }

void DeviceQm412::Cleanup() {
    // The reply handlers write the same fields from the receive path, so every access to the
    // caches and ids holds this mutex.
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    _lastFmFreqReceivedMsgId = 0;
    _lastFmQualityReceivedMsgId = 0;
    _lastFmRdsDataReceivedMsgId = 0;
    _freqList.clear();
    _fmQualityList.clear();
    _fmRdsDataList.clear();
}

void DeviceQm412::OnInit() {
    // Zeroes the received ids as well as the caches, so a new session does not start from the ids
    // of the previous one.
    Cleanup();
    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        // This size is what the reply handlers check against: with 4 inputs, a frequency reply
        // listing 3 values is logged and dropped.
        const uint32_t units = NumInputsUnderLock();
        // Each unit reads as PlaceholderFreq until the first frequency reply is accepted.
        _freqList.assign(units, PlaceholderFreq);
        _fmQualityList.assign(units, Qm412TunerQualityValues());
        _fmRdsDataList.assign(units, Qm412TunerRdsData());
    }
    // Dropped: a device that does not answer still connects (each failure logs itself).
    SendMsgGetFmFreq(true);
    SendMsgGetFmQuality(true);
    SendMsgGetRdsData(true);
}

void DeviceQm412::OnDeinit() { Cleanup(); }

ErrInfo DeviceQm412::SendMsgGetFmFreq(bool waitResponse) {
    // Each request is paired with the id field that only the matching reply handler updates.
    return RequestAndWait(std::make_shared<Network::JsonMsgGetFmFreq>(), _lastFmFreqReceivedMsgId, waitResponse, "fm_freq");
}

ErrInfo DeviceQm412::SendMsgGetFmQuality(bool waitResponse) {
    return RequestAndWait(std::make_shared<Network::JsonMsgGetFmQuality>(), _lastFmQualityReceivedMsgId, waitResponse,
                          "fm_quality");
}

ErrInfo DeviceQm412::SendMsgGetRdsData(bool waitResponse) {
    return RequestAndWait(std::make_shared<Network::JsonMsgGetRdsData>(), _lastFmRdsDataReceivedMsgId, waitResponse,
                          "rds_data");
}

void DeviceQm412::OnMsgReceived(Network::IJsonUdpManager* connection, const Network::JsonMsgPtr& msg,
                                const Network::SockAddr& from) {
    // At most one branch matches; any other message type goes straight to the base.
    if (const auto* freq = dynamic_cast<const Network::JsonMsgFmFreq*>(msg.get())) {
        OnFmFreq(*freq, from);
    } else if (const auto* quality = dynamic_cast<const Network::JsonMsgFmQuality*>(msg.get())) {
        OnFmQuality(*quality, from);
    } else if (const auto* rds = dynamic_cast<const Network::JsonMsgRdsData*>(msg.get())) {
        OnFmRdsData(*rds, from);
    }
    // The base runs after the cache is updated, so a getter woken by it reads the new values.
    DeviceBase::OnMsgReceived(connection, msg, from);  // also wakes the waiters
}

void DeviceQm412::OnFmFreq(const Network::JsonMsgFmFreq& msg, const Network::SockAddr&) {
    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        // The frequency list must match the cache length exactly; on a mismatch the old values and
        // id stay and the error is logged after the lock is released.
        if (msg.FreqList.size() == _freqList.size()) {
            _freqList = msg.FreqList;
            // The id is recorded only when the values were taken.
            _lastFmFreqReceivedMsgId = msg.MsgId;
            return;
        }
    }
    DbgLogRecord(_debugLog, DbgLevel::ErrorsOnly, L"Freq list size is not correct");
}

void DeviceQm412::OnFmQuality(const Network::JsonMsgFmQuality& msg, const Network::SockAddr&) {
    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        const size_t units = msg.RssiList.size();
        // The RSSI list sets the unit count and the other lists may be longer: with 2 units, an
        // SNR list of 3 is accepted with its third entry ignored, while an SNR list of 1 rejects
        // the reply.
        if (units == _fmQualityList.size() && msg.SnrList.size() >= units && msg.MultipathList.size() >= units &&
            msg.PilotList.size() >= units && msg.ValidList.size() >= units) {
            for (size_t i = 0; i < units; ++i) {
                Qm412TunerQualityValues& unit = _fmQualityList[i];
                unit._RSSI = static_cast<uint32_t>(msg.RssiList[i]);
                unit._SNR = static_cast<uint32_t>(msg.SnrList[i]);
                unit._MultiPath = static_cast<uint32_t>(msg.MultipathList[i]);
                unit._Pilot = static_cast<uint32_t>(msg.PilotList[i]);
                unit._Valid = static_cast<uint32_t>(msg.ValidList[i]);
            }
            _lastFmQualityReceivedMsgId = msg.MsgId;
            return;
        }
    }
    DbgLogRecord(_debugLog, DbgLevel::ErrorsOnly, L"Fm quality list size is not correct");
}

void DeviceQm412::OnFmRdsData(const Network::JsonMsgRdsData& msg, const Network::SockAddr&) {
    {
        std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
        const size_t units = msg.RdsText.size();
        // The RdsText list sets the unit count here, with the same longer-is-allowed rule for the
        // other two lists.
        if (units == _fmRdsDataList.size() && msg.RdsPSrv.size() >= units && msg.RdsTime.size() >= units) {
            for (size_t i = 0; i < units; ++i) {
                Qm412TunerRdsData& unit = _fmRdsDataList[i];
                unit._RdsPSrv = msg.RdsPSrv[i];
                unit._RdsText = msg.RdsText[i];
                unit._RdsTime = msg.RdsTime[i];
            }
            _lastFmRdsDataReceivedMsgId = msg.MsgId;
            return;
        }
    }
    DbgLogRecord(_debugLog, DbgLevel::ErrorsOnly, L"Fm RDS data list size is not correct");
}

// freqs must have room for one entry per input counted at Init; the whole cache is copied, so a
// failed refresh returns false before anything is written.
bool DeviceQm412::GetUnitRadioFreqs(uint32_t* freqs, bool updateFromDevice) {
    if (!CheckConnected()) return false;
    if (updateFromDevice && !NoteFailure(SendMsgGetFmFreq(true))) return false;
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    // The caches hold one entry per unit from Init until Deinit, which empties them: a Deinit
    // since the check above writes nothing.
    for (size_t i = 0; i < _freqList.size(); ++i) freqs[i] = static_cast<uint32_t>(_freqList[i]);
    return true;
}

bool DeviceQm412::SetUnitRadioFreqs(const uint32_t* freqs) {
    if (!CheckConnected()) return false;
    auto msg = std::make_shared<Network::JsonMsgSetFmFreq>();
    // The request is sized by GetNumRecordChannels, so freqs must hold that many values.
    const uint32_t units = GetNumRecordChannels();
    for (uint32_t i = 0; i < units; ++i) msg->FreqList.push_back(static_cast<int32_t>(freqs[i]));
    if (!NoteFailure(SendMessageToDevice(msg, true))) return false;
    // The frequencies are read back so the cache holds what the device reports after the set; the
    // result is that read's outcome.
    return NoteFailure(SendMsgGetFmFreq(true));
}

bool DeviceQm412::GetUnitRadioQuality(Qm412TunerQualityValues* quality, bool updateFromDevice) {
    if (!CheckConnected()) return false;
    if (updateFromDevice && !NoteFailure(SendMsgGetFmQuality(true))) return false;
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    // Same copy as the frequency getter: quality needs room for one entry per unit.
    for (size_t i = 0; i < _fmQualityList.size(); ++i) quality[i] = _fmQualityList[i];
    return true;
}

bool DeviceQm412::GetUnitRdsData(Qm412TunerRdsData* rds, bool updateFromDevice) {
    if (!CheckConnected()) return false;
    if (updateFromDevice && !NoteFailure(SendMsgGetRdsData(true))) return false;
    std::lock_guard<std::mutex> lock(_JsonUdpMessageMutex);
    // rds needs room for one entry per unit; each entry is copied whole, texts included.
    for (size_t i = 0; i < _fmRdsDataList.size(); ++i) rds[i] = _fmRdsDataList[i];
    return true;
}

} // namespace Ostrel
