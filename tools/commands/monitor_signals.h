// monitor --dbc: the current value of each signal of the ids a database knows, with the time it
// last changed, as lines under the ids' rows.
#pragma once

#include "dbc_signals.h"

#include "cli/monitor_view.h"

#include <zorvik.h>

#include <map>
#include <vector>

namespace ztool {

class MonitorSignals {
public:
    explicit MonitorSignals(const SignalDatabases& databases) : databases_(databases) {}
    // One received frame, seen by the host at hostMs.
    void add(const ZORVIK_Frame& frame, int64_t hostMs);
    // The line under a known id's row: "      Message  Signal: value unit ..." with the values
    // that changed within holdMs marked.
    zcli::MonitorRowDetail detail() const;

private:
    struct Value {
        bool present = false;
        double value = 0;
        const std::string* text = nullptr;
        int64_t changedAtMs = INT64_MIN;
    };
    struct State {
        const hostcan::dbc::Message* message = nullptr;
        std::vector<Value> values;  // by signal index
        bool lengthMismatch = false;
    };
    static uint64_t key(uint32_t id, bool extended) { return uint64_t(id) | (uint64_t(extended) << 32); }

    const SignalDatabases& databases_;
    std::map<uint64_t, State> states_;
    hostcan::dbc::Decoded decoded_;
};

} // namespace ztool
