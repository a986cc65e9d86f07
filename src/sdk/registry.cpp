#include "sdk/registry.h"

#include "sdk/sdk_session.h"

namespace sdk {

Registry& registry()
{
    static Registry* table = new Registry;
    return *table;
}

std::shared_ptr<SdkSession> lookupSession(ZORVIK_Handle handle)
{
    Registry& table = registry();
    annotated::Locker lock(table.mutex);
    if (handle == 0 || handle != table.lastHandle || !table.session)
        return nullptr;
    return table.session;
}

uint64_t nextHandle(uint64_t last)
{
    const uint64_t next = last + 1;
    return next == 0 ? 1 : next;
}

} // namespace sdk
