// The signals of `zorvik web`: the CAN databases a page decodes with (those given with --dbc,
// shared by every page, and one the page itself loaded), the decoded values of the message it
// selected, and the series of the signals it plots. Everything is decoded here on the server from
// the frames the live state keeps, and held bounded: a page gets the newest values and the
// samples it has not had yet, never a growing queue.
#pragma once

#include <hostcan/dbc.h>
#include <hostcan/dbc_codec.h>

#include <zorvik.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zweb {

constexpr qsizetype kMaxDatabaseBytes = 4 << 20;      // the text of a database loaded by a page
constexpr qsizetype kMaxLoadedBytesTotal = 16 << 20;  // ... over every open page together
constexpr size_t kMaxPlotted = 8;                     // signals one page plots at a time
constexpr size_t kPlotKeep = 2000;                    // newest samples kept per plotted signal

// The databases of --dbc with the names the page shows for them.
struct SharedDatabases {
    std::vector<hostcan::dbc::Database> databases;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> warnings;
};

// What the page is told of a database: its messages and their signals (for the table's names,
// the selection, the plots and the Send view's fields).
QJsonObject databaseJson(const hostcan::dbc::Database& db, const std::string& name, const std::string& source,
                         const std::vector<std::string>& warnings);

// A signal value the page filled in: a number, or a label of the signal's value table (or a
// number written as text).
struct SignalInput {
    std::string signal;
    bool isNumber = false;
    double number = 0;
    std::string text;
};

class PageSignals {
public:
    explicit PageSignals(const SharedDatabases* shared) : shared_(shared) {}

    // Reads DBC text as this page's own database, in place of the one it had (its selection and
    // plots end with it). false with "NAME:LINE:COLUMN: what was expected".
    bool load(const std::string& name, const std::string& text, std::vector<std::string>& warnings, std::string& error);
    qsizetype loadedBytes() const { return loadedBytes_; }
    const hostcan::dbc::Database* own() const { return own_.get(); }

    // The page's own database first, then the shared ones.
    const hostcan::dbc::Message* find(uint32_t id, bool extended) const;
    const hostcan::dbc::Message* findByName(const std::string& name) const;

    // The message whose decoded values the page shows; false when no database knows the id.
    bool select(uint32_t id, bool extended, std::string& error);
    // The signals to plot, as "Message.Signal" (at most kMaxPlotted); an empty list stops them.
    // The updates after it carry `ref`, and the samples of each plot from the oldest held.
    bool plot(const std::vector<std::string>& names, int64_t ref, std::string& error);
    bool active() const { return selected_ || !plots_.empty(); }

    // The frames received since the last call, in order.
    void add(const ZORVIK_Frame* frames, size_t count);
    // Frames that went by unseen (the live state no longer held them).
    void missed(uint64_t n) { missed_ += n; }
    // For the page's next update: the selected message's newest values and the samples of each
    // plot not sent yet (marked as sent).
    QJsonObject update();

    // The frame of a message from the page's values, checked as `zorvik send --dbc` checks it.
    bool encode(const std::string& message, const std::vector<SignalInput>& values, bool fdSession,
                ZORVIK_Frame& frame, std::vector<std::string>& warnings, std::string& error) const;

    // For the tests: the samples held for a plot.
    size_t samplesHeld(size_t plot) const { return plot < plots_.size() ? plots_[plot].points.size() : 0; }

private:
    struct Plot {
        const hostcan::dbc::Message* message = nullptr;
        int signal = -1;
        std::string label;
        std::deque<std::pair<double, double>> points; // adapter time (s), physical value
        uint64_t total = 0; // samples ever taken
        uint64_t sent = 0;  // ... of which the page has had
    };
    const SharedDatabases* shared_;
    std::unique_ptr<hostcan::dbc::Database> own_;
    qsizetype loadedBytes_ = 0;
    const hostcan::dbc::Message* selected_ = nullptr;
    bool haveSelectedFrame_ = false;
    ZORVIK_Frame selectedFrame_{};
    std::vector<Plot> plots_;
    uint64_t missed_ = 0;
    int64_t plotRef_ = -1;
    hostcan::dbc::Decoded scratch_;
};

} // namespace zweb
