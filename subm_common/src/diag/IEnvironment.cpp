#include "diag/IEnvironment.h"

#include <mutex>

#include "diag/EnvironmentCommon.h"

IEnvironment* Environment::_ShPtEnvironment = nullptr;
IDebugLog::CreateParameters* Environment::_LogParameters = nullptr;
constinit SingletonMutexAllocator Environment::_EnvironmentMutex;

std::unique_ptr<IEnvironment> IEnvironment::Create() { return std::make_unique<EnvironmentCommon>(); }

std::unique_ptr<IEnvironment> IEnvironment::Create(const IDebugLog::CreateParameters* logParameters) {
    return std::make_unique<EnvironmentCommon>(logParameters);
}

Environment::Environment() noexcept { _EnvironmentMutex.EnsureAllocatedMutex(); }

Environment::~Environment() { Finalize(); }

IEnvironment* Environment::Get() {
    // A reference of its own for the call, so that the mutex is there even when this holder's
    // reference has already been dropped.
    _EnvironmentMutex.EnsureAllocatedMutex();
    IEnvironment* environment;
    {
        std::lock_guard<std::mutex> lock(*_EnvironmentMutex.Get());
        if (!_ShPtEnvironment) _ShPtEnvironment = IEnvironment::Create(_LogParameters).release();
        environment = _ShPtEnvironment;
    }
    _EnvironmentMutex.ReleaseMutex();
    return environment;
}

bool Environment::SetProcessLogParameters(const IDebugLog::CreateParameters& parameters) {
    _EnvironmentMutex.EnsureAllocatedMutex();
    bool set = false;
    {
        std::lock_guard<std::mutex> lock(*_EnvironmentMutex.Get());
        if (!_ShPtEnvironment) {
            // Kept, like the environment, until the process ends.
            if (_LogParameters) {
                *_LogParameters = parameters;
            } else {
                _LogParameters = new IDebugLog::CreateParameters(parameters);
            }
            set = true;
        }
    }
    _EnvironmentMutex.ReleaseMutex();
    return set;
}

void Environment::Finalize() {
    if (!_EnvironmentMutex.ReleaseMutex()) return;
    // Only reached when every reference, the mutex's own included, is gone: nobody else can be
    // inside Get() now.
    delete _ShPtEnvironment;
    _ShPtEnvironment = nullptr;
}
