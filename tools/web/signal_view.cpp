#include "signal_view.h"

#include <hostcan/frame_text.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zweb {

using namespace hostcan::dbc;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QJsonArray strings(const std::vector<std::string>& list)
{
    QJsonArray out;
    for (const std::string& s : list)
        out.append(q(s));
    return out;
}

// A physical value from the page: a number, a number written as text, or a value-table label.
bool settingFor(const Signal& s, const SignalInput& in, SignalSetting& out, std::string& error)
{
    if (in.isNumber) {
        out = SignalSetting::physical(s.name, in.number);
        return true;
    }
    if (!in.text.empty()) {
        char* end = nullptr;
        const double v = std::strtod(in.text.c_str(), &end);
        if (end && *end == '\0' && std::isfinite(v)) {
            out = SignalSetting::physical(s.name, v);
            return true;
        }
    }
    for (const auto& [raw, label] : s.values)
        if (label == in.text) {
            out = SignalSetting::rawValue(s.name, uint64_t(raw));
            return true;
        }
    error = "signal \"" + s.name + "\": '" + in.text.substr(0, 40) + "' is neither a number nor one of its values";
    return false;
}

} // namespace

QJsonObject databaseJson(const Database& db, const std::string& name, const std::string& source,
                         const std::vector<std::string>& warnings)
{
    QJsonArray messages;
    for (const Message& m : db.messages) {
        QJsonArray signalList;
        for (const Signal& s : m.signals) {
            QJsonArray values;
            for (const auto& [raw, label] : s.values)
                values.append(QJsonArray{double(raw), q(label)});
            signalList.append(QJsonObject{{"name", q(s.name)},
                                          {"unit", q(s.unit)},
                                          {"min", s.minimum},
                                          {"max", s.maximum},
                                          {"mux", s.isMultiplexor},
                                          {"values", values}});
        }
        messages.append(QJsonObject{{"name", q(m.name)},
                                    {"id", double(m.id)},
                                    {"ext", m.extended},
                                    {"len", m.length},
                                    {"signals", signalList}});
    }
    return QJsonObject{{"kind", "database"},
                       {"name", q(name)},
                       {"source", q(source)},
                       {"warnings", strings(warnings)},
                       {"messages", messages}};
}

bool PageSignals::load(const std::string& name, const std::string& text, std::vector<std::string>& warnings,
                       std::string& error)
{
    auto db = std::make_unique<Database>();
    const LoadResult r = parse(text, *db);
    if (!r.ok) {
        error = formatDiagnostic(name, r.error, false);
        return false;
    }
    warnings.clear();
    for (const Diagnostic& d : db->warnings)
        warnings.push_back(formatDiagnostic(name, d, true));
    // The selection and the plots may point into the database that goes.
    selected_ = nullptr;
    haveSelectedFrame_ = false;
    plots_.clear();
    own_ = std::move(db);
    loadedBytes_ = qsizetype(text.size());
    return true;
}

const Message* PageSignals::find(uint32_t id, bool extended) const
{
    if (own_)
        if (const Message* m = own_->find(id, extended))
            return m;
    if (shared_)
        for (const Database& db : shared_->databases)
            if (const Message* m = db.find(id, extended))
                return m;
    return nullptr;
}

const Message* PageSignals::findByName(const std::string& name) const
{
    if (own_)
        if (const Message* m = own_->findByName(name))
            return m;
    if (shared_)
        for (const Database& db : shared_->databases)
            if (const Message* m = db.findByName(name))
                return m;
    return nullptr;
}

bool PageSignals::select(uint32_t id, bool extended, std::string& error)
{
    const Message* m = find(id, extended);
    if (!m) {
        error = "no database has a message with id " + std::to_string(id) + (extended ? " (extended)" : "");
        return false;
    }
    if (m != selected_)
        haveSelectedFrame_ = false;
    selected_ = m;
    return true;
}

bool PageSignals::plot(const std::vector<std::string>& names, int64_t ref, std::string& error)
{
    if (names.size() > kMaxPlotted) {
        error = "at most " + std::to_string(kMaxPlotted) + " signals are plotted at a time";
        return false;
    }
    std::vector<Plot> plots;
    for (const std::string& n : names) {
        const size_t dot = n.find('.');
        const Message* m = dot == std::string::npos ? nullptr : findByName(n.substr(0, dot));
        const int s = m ? m->signalIndex(n.substr(dot + 1)) : -1;
        if (s < 0) {
            error = "no signal \"" + n.substr(0, 80) + "\" (write it as Message.Signal)";
            return false;
        }
        Plot p;
        p.message = m;
        p.signal = s;
        p.label = n;
        // A plot that goes on keeps its samples.
        for (Plot& old : plots_)
            if (old.message == m && old.signal == s)
                p = std::move(old);
        p.sent = 0; // the page draws a new set of plots from their start
        plots.push_back(std::move(p));
    }
    plots_ = std::move(plots);
    plotRef_ = ref;
    return true;
}

void PageSignals::add(const ZORVIK_Frame* frames, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const ZORVIK_Frame& f = frames[i];
        if (f.flags & (ZORVIK_FLAG_REMOTE | ZORVIK_FLAG_ERROR))
            continue;
        const bool extended = (f.flags & ZORVIK_FLAG_EXTENDED) != 0;
        if (selected_ && selected_->id == f.id && selected_->extended == extended) {
            selectedFrame_ = f;
            haveSelectedFrame_ = true;
        }
        const Message* decodedFor = nullptr;
        for (Plot& p : plots_) {
            if (p.message->id != f.id || p.message->extended != extended)
                continue;
            if (decodedFor != p.message) {
                decodeMessage(*p.message, f.data, f.length, scratch_);
                decodedFor = p.message;
            }
            const int slot = size_t(p.signal) < scratch_.slots.size() ? scratch_.slots[size_t(p.signal)] : -1;
            if (slot < 0)
                continue; // not in this frame (multiplexed away, or cut off)
            p.points.emplace_back(double(f.timestampUs) / 1e6, scratch_.signals[size_t(slot)].value);
            if (p.points.size() > kPlotKeep)
                p.points.pop_front();
            ++p.total;
        }
    }
}

QJsonObject PageSignals::update()
{
    QJsonObject out{{"missed", double(missed_)}};
    if (selected_) {
        QJsonObject sel{{"message", q(selected_->name)}, {"id", double(selected_->id)}, {"ext", selected_->extended}};
        if (haveSelectedFrame_) {
            decodeMessage(*selected_, selectedFrame_.data, selectedFrame_.length, scratch_);
            QJsonArray values;
            for (const DecodedSignal& s : scratch_.signals)
                values.append(QJsonArray{q(s.signal->name), s.value, q(s.signal->unit), s.text ? q(*s.text) : QString()});
            sel.insert("values", values);
            sel.insert("note", q(lengthNote(scratch_)));
        }
        out.insert("selected", sel);
    }
    QJsonArray plots;
    for (Plot& p : plots_) {
        const uint64_t fresh = std::min<uint64_t>(p.total - p.sent, p.points.size());
        QJsonArray t, v;
        for (size_t i = p.points.size() - fresh; i < p.points.size(); ++i) {
            t.append(p.points[i].first);
            v.append(p.points[i].second);
        }
        p.sent = p.total;
        plots.append(QJsonObject{{"name", q(p.label)}, {"unit", q(p.message->signals[size_t(p.signal)].unit)}, {"t", t}, {"v", v}});
    }
    out.insert("plots", plots);
    out.insert("plotRef", double(plotRef_));
    return out;
}

bool PageSignals::encode(const std::string& message, const std::vector<SignalInput>& values, bool fdSession,
                         ZORVIK_Frame& frame, std::vector<std::string>& warnings, std::string& error) const
{
    const Message* m = findByName(message);
    if (!m) {
        error = "no message \"" + message.substr(0, 80) + "\" in the databases";
        return false;
    }
    std::vector<SignalSetting> settings;
    for (const SignalInput& in : values) {
        const Signal* s = m->findSignal(in.signal);
        if (!s) {
            error = "message \"" + m->name + "\" has no signal \"" + in.signal.substr(0, 80) + "\"";
            return false;
        }
        SignalSetting setting;
        if (!settingFor(*s, in, setting, error))
            return false;
        settings.push_back(std::move(setting));
    }
    const EncodeResult encoded = hostcan::dbc::encode(*m, settings);
    if (!encoded.ok) {
        error = encoded.error;
        return false;
    }
    warnings = encoded.warnings;
    frame = ZORVIK_Frame{};
    frame.id = m->id;
    frame.flags = m->extended ? ZORVIK_FLAG_EXTENDED : 0;
    unsigned length = unsigned(encoded.data.size());
    // A CAN FD session sends every data frame as CAN FD; a message longer than 8 bytes needs one.
    if (m->fd || fdSession) {
        frame.flags |= ZORVIK_FLAG_FD;
        length = hostcan::fdLengthFor(length);
    }
    frame.length = uint8_t(length);
    std::memcpy(frame.data, encoded.data.data(), encoded.data.size());
    const std::string why = hostcan::frameRejection(frame, fdSession);
    if (!why.empty()) {
        error = "cannot send message \"" + m->name + "\": " + why;
        return false;
    }
    return true;
}

} // namespace zweb
