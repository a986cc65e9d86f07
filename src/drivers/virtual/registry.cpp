// The process's set of virtual adapters, the choice between an installed configuration and the
// environment, handle values, and the driver table that reaches the adapters.
#include "adapter_impl.h"

#include "common/thread_annotations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drivers::virtual_adapter {

// encode() uses the full 64 bits: 26 for the epoch, 4 for the slot, 32 for the local id and 2 for
// the tag.
static_assert(sizeof(uintptr_t) >= 8, "handle values carry epoch, slot and id");

// Named outside the anonymous namespace: AdapterImpl lets it name the adapter's lock.
struct Registry {
    // Guards everything here. Taken before an adapter's own lock (never after it).
    annotated::Mutex<std::mutex> registryMutex ZORVIK_ACQUIRED_BEFORE(AdapterImpl::m_);
    // Goes up with each replacement of the adapters. Handles carry its low 26 bits, which is how
    // decode() recognises one that belongs to an earlier set.
    uint32_t epoch ZORVIK_GUARDED_BY(registryMutex) = 1;
    // While true, refreshLocked() returns before it looks at the environment.
    bool installed ZORVIK_GUARDED_BY(registryMutex) = false;
    // Separates "not read yet" from "read and found empty", which envValue alone cannot express.
    bool envKnown ZORVIK_GUARDED_BY(registryMutex) = false;
    // The last value acted on, including one that was rejected, so the same bad value is not
    // parsed and reported again on the next call.
    std::string envValue ZORVIK_GUARDED_BY(registryMutex);
    // An adapter's position here is the slot number in its handles, so the order must not change
    // within one epoch.
    std::vector<std::shared_ptr<AdapterImpl>> adapters ZORVIK_GUARDED_BY(registryMutex);
};

namespace {

Registry& registry()
{
    static Registry* r = new Registry; // outlives every static destructor that might still call in
    return *r;
}

// Replaces the adapters; the old ones are shut down by the caller, outside the registry lock.
std::vector<std::shared_ptr<AdapterImpl>> replaceLocked(Registry& r, const Config* config)
    ZORVIK_REQUIRES(r.registryMutex)
{
    // The old adapters are handed back rather than shut down here, because the caller still holds
    // registryMutex. Dropping the result would skip their shutdown.
    std::vector<std::shared_ptr<AdapterImpl>> old = std::move(r.adapters);
    r.adapters.clear();
    // Raised before the new adapters are made, so an old handle fails to decode even when a new
    // adapter takes the same slot.
    ++r.epoch;
    if (config)
        for (int i = 0; i < config->adapters; ++i) {
            r.adapters.push_back(std::make_shared<AdapterImpl>(*config, i));
            // The adapter keeps its own copy, so the handle makers below can read it without the
            // registry lock.
            r.adapters.back()->epoch = r.epoch;
        }
    return old;
}

// Call with registryMutex released. Clearing the vector drops only this reference; a call in
// progress that holds a HandleRef keeps its adapter alive until it returns.
void shutdownAll(std::vector<std::shared_ptr<AdapterImpl>>& old)
{
    for (auto& a : old)
        a->shutdown(err::InvalidHandle);
    old.clear();
}

// Re-reads ZORVIK_SIMULATOR when it changed, unless a test installed a configuration or one of
// the current adapters is open (an open adapter is never pulled away under its user).
void refreshLocked(Registry& r, std::vector<std::shared_ptr<AdapterImpl>>& old) ZORVIK_REQUIRES(r.registryMutex)
{
    if (r.installed)
        return;
    const char* raw = std::getenv("ZORVIK_SIMULATOR");
    // An unset variable and an empty one are treated alike.
    const std::string value = raw ? raw : "";
    if (r.envKnown && value == r.envValue)
        return;
    // Returns before the new value is recorded. The next call therefore sees the difference again,
    // and the change takes effect once the open files are closed.
    for (auto& a : r.adapters)
        if (a->deviceFileOpen())
            return;
    // Recorded before parsing, so a rejected value prints its message once and not on each later
    // call.
    r.envKnown = true;
    r.envValue = value;
    // Both mean no adapters and are handled here, since parseConfig would report either as an
    // error.
    if (value.empty() || value == "0") {
        old = replaceLocked(r, nullptr);
        return;
    }
    Config config;
    std::string error;
    if (!parseConfig(value, config, error)) {
        std::fprintf(stderr, "ZORVIK_SIMULATOR=\"%s\" rejected: %s; the virtual adapter presents no adapter\n",
                     value.c_str(), error.c_str());
        old = replaceLocked(r, nullptr);
        return;
    }
    old = replaceLocked(r, &config);
}

// The common way to reach the current adapters: refreshes from the environment if needed, then
// copies the shared pointers. Callers work on the copy without the registry lock, and their
// adapters stay alive even if another thread replaces the set meanwhile.
std::vector<std::shared_ptr<AdapterImpl>> snapshot()
{
    Registry& r = registry();
    std::vector<std::shared_ptr<AdapterImpl>> old, current;
    {
        annotated::Locker lock(r.registryMutex);
        refreshLocked(r, old);
        current = r.adapters;
    }
    // `old` is empty unless the refresh replaced something. The shutdown waits until the lock
    // above has been released.
    shutdownAll(old);
    return current;
}

// The low two bits tell a device handle from an interface handle. Neither tag is zero, so an
// encoded handle is never null, and a null handle matches neither tag.
constexpr uintptr_t kFileTag = 1;
constexpr uintptr_t kIfaceTag = 2;

uintptr_t encode(uint32_t epoch, int index, uint32_t localId, uintptr_t tag)
{
    // Layout from the top: epoch in bits 38 to 63, slot in 34 to 37, local id in 2 to 33, tag in 0
    // and 1. Epoch 2, slot 1, local id 3 and tag 1 give 0x840000000D.
    return (uintptr_t(epoch & 0x3FFFFFF) << 38) | (uintptr_t(index & 0xF) << 34) | (uintptr_t(localId) << 2) | tag;
}

bool decode(uintptr_t v, uintptr_t tag, HandleRef& out)
{
    // Checked before the lock is taken, so a null handle or one of the other kind costs nothing
    // more.
    if ((v & 3) != tag)
        return false;
    Registry& r = registry();
    annotated::Locker lock(r.registryMutex);
    const uint32_t epoch = uint32_t(v >> 38) & 0x3FFFFFF;
    const size_t index = size_t(v >> 34) & 0xF;
    // The registry's epoch is masked as well, because the handle holds only 26 of its 32 bits. The
    // slot check protects the access below when the current set is smaller or empty.
    if (epoch != (r.epoch & 0x3FFFFFF) || index >= r.adapters.size())
        return false;
    out.adapter = r.adapters[index];
    // The cast to 32 bits cuts off slot and epoch, which start at bit 32 after the shift. The
    // local id itself is not checked here; it goes to the adapter as it is.
    out.localId = uint32_t(v >> 2);
    return true;
}

// Folds ASCII letters only and leaves other characters alone. openPath applies it to both sides so
// that paths match regardless of case.
std::u16string lower(std::u16string s)
{
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return s;
}

// The shared answer to a handle that does not resolve. It returns false so that it can stand as
// the other branch of the table's conditional expressions, and it zeroes the transfer count for
// calls that have one.
bool invalid(uint32_t* count = nullptr)
{
    if (count)
        *count = 0;
    setLastError(err::InvalidHandle);
    return false;
}

// A wait receives an event but no adapter handle, so a planned fault cannot be matched to one
// adapter. The adapters are asked in slot order and the first one with a fault decides.
uint32_t waitWith(Op op, EventHandle event, uint32_t timeoutMs)
{
    // The usual path: without armed faults a wait takes no registry lock and does not read the
    // environment.
    if (!waitFaultsArmed.load(std::memory_order_relaxed))
        return waitForEvent(event, timeoutMs);
    for (auto& a : snapshot()) {
        const uint32_t e = a->takeFault(op);
        // A time-out is a wait result of its own, not an error, so it is returned without touching
        // the last error.
        if (e == kWaitTimeout)
            return kWaitTimeout;
        if (e) {
            setLastError(e);
            return kWaitFailed;
        }
    }
    return waitForEvent(event, timeoutMs);
}

// Fills the driver with lambdas that capture nothing. Slots that take a handle resolve it to a
// HandleRef first; its shared pointer keeps the adapter alive for the whole call, even if the set
// is replaced meanwhile.
Driver makeDriver()
{
    Driver d;
    d.name = "virtual";
    d.listInterfacePaths = [](const Guid& guid, std::vector<std::u16string>* paths) -> uint32_t {
        if (paths)
            paths->clear();
        auto adapters = snapshot();
        // Listing concerns no single adapter, so a fault for it is taken from the first one only.
        // It is taken before the GUID is compared and so applies to any GUID.
        if (!adapters.empty()) {
            if (uint32_t e = adapters.front()->takeFault(Op::ListPaths))
                return e;
        }
        if (!(guid == kUsbDeviceInterfaceGuid))
            return 0;
        // An adapter that is not present keeps its slot but is left out of the list. Without a
        // vector to fill, the call just succeeds.
        for (auto& a : adapters)
            if (a->presentNow() && paths)
                paths->push_back(a->path());
        return 0;
    };
    d.openPath = [](const std::u16string& path, DeviceHandle* out) {
        if (!out) {
            setLastError(err::InvalidParameter);
            return false;
        }
        *out = nullptr;
        const std::u16string wanted = lower(path);
        for (auto& a : snapshot()) {
            if (lower(a->path()) != wanted)
                continue;
            uint32_t id = 0;
            // A refused open ends the search: the path has matched, so FileNotFound below would be
            // the wrong error.
            if (!a->openFile(&id))
                return false;
            *out = makeFileHandle(*a, id);
            return true;
        }
        setLastError(err::FileNotFound);
        return false;
    };
    DriverTable& t = d.table;
    t.initialize = [](DeviceHandle device, InterfaceHandle* out) {
        // Cleared before anything can fail, so the caller never keeps an old handle after an
        // error. A null `out` is answered like a bad handle.
        if (out)
            *out = nullptr;
        HandleRef ref;
        if (!out || !resolve(device, ref))
            return invalid();
        uint32_t id = 0;
        if (!ref.adapter->initialize(ref.localId, &id))
            return false;
        *out = makeIfaceHandle(*ref.adapter, id);
        return true;
    };
    t.queryDeviceInformation = [](InterfaceHandle iface, uint32_t type, uint32_t* length, void* buffer) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->queryDeviceInformation(ref.localId, type, length, buffer) : invalid();
    };
    t.closeHandle = [](DeviceHandle device) {
        HandleRef ref;
        return resolve(device, ref) ? ref.adapter->closeFile(ref.localId) : invalid();
    };
    t.writePipe = [](InterfaceHandle iface, uint8_t pipe, const uint8_t* data, uint32_t length, uint32_t* n,
                     Overlapped* ov) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->writePipe(ref.localId, pipe, data, length, n, ov) : invalid(n);
    };
    // The last argument tells the adapter which direction is collected: false for writes here,
    // true in getOverlappedResultRead.
    t.getOverlappedResultWrite = [](InterfaceHandle iface, Overlapped* ov, uint32_t* n, bool wait) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->overlappedResult(ref.localId, ov, n, wait, false) : invalid(n);
    };
    t.abortPipe = [](InterfaceHandle iface, uint8_t pipe) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->abortPipe(ref.localId, pipe) : invalid();
    };
    t.resetPipe = [](InterfaceHandle iface, uint8_t pipe) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->resetPipe(ref.localId, pipe) : invalid();
    };
    t.waitWrite = [](EventHandle event, uint32_t ms) { return waitWith(Op::WaitWrite, event, ms); };
    t.freeInterface = [](InterfaceHandle iface) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->freeInterface(ref.localId) : invalid();
    };
    t.readPipe = [](InterfaceHandle iface, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* n,
                    Overlapped* ov) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->readPipe(ref.localId, pipe, buffer, length, n, ov) : invalid(n);
    };
    t.setPipePolicy = [](InterfaceHandle iface, uint8_t pipe, uint32_t type, uint32_t length, const void* value) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->setPipePolicy(ref.localId, pipe, type, length, value) : invalid();
    };
    t.getOverlappedResultRead = [](InterfaceHandle iface, Overlapped* ov, uint32_t* n, bool wait) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->overlappedResult(ref.localId, ov, n, wait, true) : invalid(n);
    };
    t.waitRead = [](EventHandle event, uint32_t ms) { return waitWith(Op::WaitRead, event, ms); };
    // Takes the device handle, as closeHandle does; an interface handle has the other tag and is
    // refused.
    t.cancelIo = [](DeviceHandle device, Overlapped* ov) {
        HandleRef ref;
        return resolve(device, ref) ? ref.adapter->cancelIo(ref.localId, ov) : invalid();
    };
    t.queryInterfaceSettings = [](InterfaceHandle iface, uint8_t alt, InterfaceDescriptor* out) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->queryInterfaceSettings(ref.localId, alt, out) : invalid();
    };
    t.queryPipe = [](InterfaceHandle iface, uint8_t alt, uint8_t index, PipeInformation* out) {
        HandleRef ref;
        return resolve(iface, ref) ? ref.adapter->queryPipe(ref.localId, alt, index, out) : invalid();
    };
    return d;
}

} // namespace

std::atomic<bool> waitFaultsArmed{false};

DeviceHandle makeFileHandle(const AdapterImpl& adapter, uint32_t localId)
{
    // Uses the adapter's own epoch, not the registry's current one. If the set was replaced in the
    // meantime, the new handle is already stale and will not resolve.
    return reinterpret_cast<DeviceHandle>(encode(adapter.epoch, adapter.index(), localId, kFileTag));
}

InterfaceHandle makeIfaceHandle(const AdapterImpl& adapter, uint32_t localId)
{
    return reinterpret_cast<InterfaceHandle>(encode(adapter.epoch, adapter.index(), localId, kIfaceTag));
}

// The overload chooses the tag, so an interface handle cast to a device handle does not resolve.
bool resolve(DeviceHandle handle, HandleRef& out)
{
    return decode(reinterpret_cast<uintptr_t>(handle), kFileTag, out);
}

bool resolve(InterfaceHandle handle, HandleRef& out)
{
    return decode(reinterpret_cast<uintptr_t>(handle), kIfaceTag, out);
}

const Driver& driver()
{
    static const Driver* d = new Driver(makeDriver());
    return *d;
}

// Replaces the adapters even while some are open, unlike a change of the environment; handles to
// the old ones stop resolving at once.
void install(const Config& config)
{
    Registry& r = registry();
    std::vector<std::shared_ptr<AdapterImpl>> old;
    {
        annotated::Locker lock(r.registryMutex);
        r.installed = true;
        old = replaceLocked(r, &config);
    }
    shutdownAll(old);
}

void uninstall()
{
    Registry& r = registry();
    std::vector<std::shared_ptr<AdapterImpl>> old;
    {
        annotated::Locker lock(r.registryMutex);
        r.installed = false;
        // Forces the next refresh to read the variable again. Otherwise a value equal to the one
        // remembered from before install() would count as unchanged and the set would stay empty.
        r.envKnown = false;
        old = replaceLocked(r, nullptr);
    }
    shutdownAll(old);
}

bool installed()
{
    Registry& r = registry();
    annotated::Locker lock(r.registryMutex);
    return r.installed;
}

std::shared_ptr<VirtualAdapter> adapter(int index)
{
    // May re-read the environment and so replace the adapters. The returned object is a new
    // wrapper per call around the shared adapter, so two calls with the same index give different
    // pointers to the same state.
    auto adapters = snapshot();
    if (index < 0 || size_t(index) >= adapters.size())
        return nullptr;
    return std::make_shared<VirtualAdapter>(adapters[size_t(index)]);
}

int adapterCount()
{
    return int(snapshot().size());
}

const char* opName(Op op)
{
    // Indexed by the value of Op, so the names must keep the order of the enum; a new operation
    // needs its name at the same position.
    static const char* names[] = {"ListPaths",     "OpenPath",  "Initialize",   "QueryDeviceInformation",
                                  "CloseHandle",   "WritePipe01", "WritePipe02", "CollectWrite",
                                  "AbortPipe",     "ResetPipe", "WaitWrite",    "FreeInterface",
                                  "ReadPipe81",    "ReadPipe82", "SetPipePolicy", "Collect81",
                                  "Collect82",     "WaitRead",  "CancelIo",     "QueryInterfaceSettings",
                                  "QueryPipe"};
    const size_t i = size_t(op);
    // A value beyond the table gives "?" instead of reading past its end.
    return i < sizeof names / sizeof names[0] ? names[i] : "?";
}

// ---- VirtualAdapter ----------------------------------------------------------------------------

VirtualAdapter::VirtualAdapter(std::shared_ptr<AdapterImpl> impl) : impl_(std::move(impl)) {}
// These methods forward to the shared adapter. Because impl_ owns a reference, a wrapper obtained
// before install() or uninstall() still points to its old adapter and can be queried afterwards.
int VirtualAdapter::index() const { return impl_->index(); }
std::u16string VirtualAdapter::path() const { return impl_->path(); }
uint64_t VirtualAdapter::serial() const { return impl_->serial(); }
uint32_t VirtualAdapter::clockUs() const { return impl_->deviceClock(impl_->nowUs()); }
void VirtualAdapter::injectIn(uint8_t pipe, std::vector<uint8_t> bytes) { impl_->injectIn(pipe, std::move(bytes)); }
void VirtualAdapter::vanish(uint32_t error) { impl_->vanish(error); }
void VirtualAdapter::reappear() { impl_->reappear(); }
void VirtualAdapter::failNext(Op op, uint32_t error, int count) { impl_->failNext(op, error, count); }
void VirtualAdapter::shortWriteNext(int bytesShort, uint8_t pipe) { impl_->shortWriteNext(bytesShort, pipe); }
void VirtualAdapter::stallWrites(uint8_t pipe, int count) { impl_->stallWrites(pipe, count); }
// The first argument of setCodeFlag picks the kind of flag: 0 for no reply, 1 for a malformed
// reply, 2 for a held one. The three methods differ only in it.
void VirtualAdapter::noReply(uint8_t code, bool on) { impl_->setCodeFlag(0, code, on); }
void VirtualAdapter::malformedReplyFor(uint8_t code, bool on) { impl_->setCodeFlag(1, code, on); }
void VirtualAdapter::holdRepliesFor(uint8_t code, bool on) { impl_->setCodeFlag(2, code, on); }
void VirtualAdapter::releaseHeldReplies() { impl_->releaseHeldReplies(); }
void VirtualAdapter::sendDiagnostic(uint8_t busState, uint8_t lastErrorCode, uint8_t txErrors, uint8_t rxErrors)
{
    impl_->sendDiagnostic(busState, lastErrorCode, txErrors, rxErrors);
}
void VirtualAdapter::sendResistorStatus(bool on) { impl_->sendResistorStatus(on); }
int VirtualAdapter::peerSend(const std::vector<Frame>& frames) { return impl_->peerSend(frames); }
std::vector<std::vector<uint8_t>> VirtualAdapter::writes(uint8_t pipe) const { return impl_->writes(pipe); }
std::vector<CallRecord> VirtualAdapter::calls() const { return impl_->calls(); }
Counters VirtualAdapter::counters() const { return impl_->counters(); }
CanState VirtualAdapter::canState() const { return impl_->canState(); }
FilterState VirtualAdapter::filter() const { return impl_->filter(); }
FirmwareState VirtualAdapter::firmware() const { return impl_->firmware(); }
bool VirtualAdapter::terminatorOn() const { return impl_->terminatorOn(); }
bool VirtualAdapter::deviceFileOpen() const { return impl_->deviceFileOpen(); }
bool VirtualAdapter::interfaceOpen() const { return impl_->interfaceOpen(); }
// The same test that listInterfacePaths applies, so false here means the path is not listed.
bool VirtualAdapter::present() const { return impl_->presentNow(); }
size_t VirtualAdapter::pendingInBytes(uint8_t pipe) const { return impl_->pendingInBytes(pipe); }

} // namespace drivers::virtual_adapter
