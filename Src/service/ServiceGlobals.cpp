#include "service/ServiceGlobals.h"

#include <mutex>
#include <utility>

#include "service/CommonUtilService.h"

std::atomic<std::uint32_t> g_bServiceStop{0};
thread_local bool t_onServiceWorker = false;

namespace {

// On the heap and never destroyed: threads that outlive main (a worker the
// host never stopped, proxy-detection threads) may still reach it at exit.
struct ServiceState {
    std::mutex lock;  // the guard of the two fields below
    std::shared_ptr<CommonUtilService> g_pCommonUtilService;
    std::function<std::shared_ptr<CommonUtilService>()> factory;
};

ServiceState& State() {
    static ServiceState* const state = new ServiceState;
    return *state;
}

class ServiceCallbackForwarder : public commonutil::GlobalCallback {
public:
    void OnUsingProxyChange(const commonutil::ProxyInfo& proxy) override {
        const std::shared_ptr<CommonUtilService> service = AcquireService();
        if (service != nullptr) {
            service->OnUsingProxyChange(proxy);
        }
    }
};

}  // namespace

std::shared_ptr<CommonUtilService> AcquireService() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.g_pCommonUtilService;
}

std::shared_ptr<CommonUtilService> AcquireOrCreateService() {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    if (state.g_pCommonUtilService == nullptr) {
        state.g_pCommonUtilService = state.factory ? state.factory() : std::make_shared<CommonUtilService>();
    }
    return state.g_pCommonUtilService;
}

void RetireService(const std::shared_ptr<CommonUtilService>& service) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    // The caller still holds its reference: nothing is destroyed under the
    // guard.
    if (state.g_pCommonUtilService == service) {
        state.g_pCommonUtilService.reset();
    }
}

commonutil::GlobalCallback* ServiceGlobalCallback() {
    // Never destroyed: the core keeps the pointer until the process ends.
    static ServiceCallbackForwarder* const forwarder = new ServiceCallbackForwarder;
    return forwarder;
}

void SetServiceFactoryForTest(std::function<std::shared_ptr<CommonUtilService>()> factory) {
    ServiceState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.factory = std::move(factory);
}
