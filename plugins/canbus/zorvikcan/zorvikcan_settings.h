// The device's configuration values as the plugin takes them, and the channel configuration a
// session is opened with.
#pragma once

#include <zorvik.h>

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtSerialBus/QCanBusFrame>

namespace zorvikcan {

// What the adapter does without being told.
constexpr quint32 kDefaultBitrate = 500000;
constexpr quint32 kDefaultDataBitrate = 2000000;

// What the adapter's channel is opened with.
struct SessionSettings {
    bool fd = false;
    quint32 bitrate = 0;
    quint32 dataBitrate = 0; // 0 in a classic session
    quint32 clockHz = 0;
    bool operator==(const SessionSettings& o) const
    {
        return fd == o.fd && bitrate == o.bitrate && dataBitrate == o.dataBitrate && clockHz == o.clockHz;
    }
};
// The channel configuration for `wanted`; false with `error` (naming the key) when a rate
// cannot be reached.
bool buildConfig(const SessionSettings& wanted, ZORVIK_Config& config, QString& error);

// A switch value as Qt's own plugins take it: a bool, "true"/"false" or 1/0; anything else
// (such as "maybe", which QVariant::toBool() calls true) is refused. An invalid value is off.
bool switchValue(const QVariant& value, bool* on);
// A number from 1 to 2147483647.
bool positiveNumber(const QVariant& value, quint32* out);
// The value's number, or `fallback` when it is unset or not such a number.
quint32 numberOr(const QVariant& value, quint32 fallback);
// ErrorFilterKey's value (every error when unset); `ok` false when it is of another kind.
QCanBusFrame::FrameErrors errorFilterFrom(const QVariant& value, bool* ok);

} // namespace zorvikcan
