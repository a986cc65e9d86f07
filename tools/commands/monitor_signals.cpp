/*
 * Keeps the latest decoded values per frame id and renders them as one line under the id's row.
 * add decodes each known frame and records when a value changed; detail returns a callback that
 * reads the same states at drawing time. The states hold pointers into the databases, which must
 * therefore outlive this object and not be reloaded meanwhile.
 */
#include "monitor_signals.h"

namespace ztool {

using namespace hostcan::dbc;

void MonitorSignals::add(const ZORVIK_Frame& frame, int64_t hostMs)
{
    const Message* m = databases_.find(frame);
    if (!m)
        return;
    State& state = states_[key(frame.id, (frame.flags & ZORVIK_FLAG_EXTENDED) != 0)];
    const bool first = state.message == nullptr;
    if (first) {
        state.message = m;
        state.values.assign(m->signals.size(), Value{});
    }
    decodeMessage(*m, frame.data, frame.length, decoded_);
    state.lengthMismatch = decoded_.lengthMismatch;
    std::vector<bool> seen(m->signals.size(), false);
    for (const DecodedSignal& s : decoded_.signals) {
        // The decoded signal points into the message's own signals vector, so the distance from
        // its start is the index shared with state.values.
        const size_t i = size_t(s.signal - m->signals.data());
        seen[i] = true;
        // NaN never equals itself, so the v != v pair treats NaN after NaN as unchanged; otherwise
        // such a signal would be marked on every frame.
        Value& v = state.values[i];
        // A value that appears (its multiplexor selects it again) or changes is marked, as a
        // changed byte is; the first frame of the id marks nothing.
        if (!first && (!v.present || !(v.value == s.value || (v.value != v.value && s.value != s.value))))
            v.changedAtMs = hostMs;
        v.present = true;
        v.value = s.value;
        v.text = s.text;
    }
    // Signals this frame did not carry are hidden but keep their last value and change time.
    for (size_t i = 0; i < seen.size(); ++i)
        if (!seen[i])
            state.values[i].present = false;
}

zcli::MonitorRowDetail MonitorSignals::detail() const
{
    // The callback captures this, so it must not be used after the object is gone.
    return [this](const zcli::MonitorTable::Row& row, int64_t nowMs, int64_t holdMs) {
        std::vector<std::vector<zcli::MonitorDetailPiece>> lines;
        auto it = states_.find(key(row.id, row.extended));
        if (it == states_.end())
            return lines;
        const State& state = it->second;
        std::vector<zcli::MonitorDetailPiece> line;
        line.push_back({"      " + state.message->name, false});
        for (size_t i = 0; i < state.values.size(); ++i) {
            const Value& v = state.values[i];
            if (!v.present)
                continue;
            const Signal& s = state.message->signals[i];
            std::string text = formatNumber(v.value);
            if (!s.unit.empty())
                text += " " + s.unit;
            if (v.text)
                text += " (" + *v.text + ")";
            line.push_back({"  " + s.name + ": ", false});
            // INT64_MIN means never changed and is tested first, because subtracting it would
            // overflow. With holdMs 1000, a change at 5000 is marked at 5900 and no longer at
            // 6000.
            line.push_back({text, holdMs > 0 && v.changedAtMs != INT64_MIN && nowMs - v.changedAtMs < holdMs});
        }
        if (state.lengthMismatch)
            line.push_back({"  (length differs from the message's)", false});
        lines.push_back(std::move(line));
        return lines;
    };
}

} // namespace ztool
