/*
 * Turns the loosely typed configuration values into checked plain ones and builds the channel
 * configuration from the result. The converters set no device error: they report a refusal through
 * their return value or a flag, and the backend words the message. It runs them when a key is set
 * and again when it gathers the settings for a session, so both must judge a value alike.
 */
#include "zorvikcan_settings.h"
#include "zorvikcan_convert.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>

namespace zorvikcan {

bool buildConfig(const SessionSettings& wanted, ZORVIK_Config& config, QString& error)
{
    // Cleared first because a classic session skips the data phase below and leaves dataTiming at
    // zero.
    config = ZORVIK_Config{};
    config.structSize = sizeof(ZORVIK_Config);
    config.channel = 0;
    config.mode = wanted.fd ? ZORVIK_MODE_FD : ZORVIK_MODE_CLASSIC;
    QString why;
    if (!timingForBitrate(wanted.bitrate, wanted.clockHz, wanted.fd ? Phase::Nominal : Phase::Classic,
                          config.nominalTiming, why)) {
        error = QCoreApplication::translate("ZorvikCanBackend", "BitRateKey: %1").arg(why);
        return false;
    }
    if (wanted.fd && !timingForBitrate(wanted.dataBitrate, wanted.clockHz, Phase::Data, config.dataTiming, why)) {
        error = QCoreApplication::translate("ZorvikCanBackend", "DataBitRateKey: %1").arg(why);
        return false;
    }
    return true;
}

bool switchValue(const QVariant& value, bool* on)
{
    if (!value.isValid()) {
        *on = false;
        return true;
    }
    if (value.metaType() == QMetaType::fromType<bool>()) {
        *on = value.toBool();
        return true;
    }
    // Text is settled here and never reaches the number conversion: " TRUE " and "1" pass, while
    // "01" and an empty string are refused.
    if (value.metaType() == QMetaType::fromType<QString>() || value.metaType() == QMetaType::fromType<QByteArray>()) {
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1")) {
            *on = true;
            return true;
        }
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0")) {
            *on = false;
            return true;
        }
        return false;
    }
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    // A refusal leaves *on as it was, so the caller's initial value stands.
    if (!ok || (n != 0 && n != 1))
        return false;
    *on = n == 1;
    return true;
}

bool positiveNumber(const QVariant& value, quint32* out)
{
    bool ok = false;
    const qulonglong v = value.toULongLong(&ok);
    // A negative int wraps to a huge unsigned value, so the upper bound refuses it: -1 becomes
    // 18446744073709551615.
    if (!ok || v == 0 || v > 0x7FFFFFFFull)
        return false;
    *out = quint32(v);
    return true;
}

quint32 numberOr(const QVariant& value, quint32 fallback)
{
    quint32 v = 0;
    return value.isValid() && positiveNumber(value, &v) ? v : fallback;
}

QCanBusFrame::FrameErrors errorFilterFrom(const QVariant& value, bool* ok)
{
    *ok = true;
    if (!value.isValid())
        return QCanBusFrame::AnyError;
    if (value.metaType() == QMetaType::fromType<QCanBusFrame::FrameErrors>())
        return value.value<QCanBusFrame::FrameErrors>();
    bool converted = false;
    const uint bits = value.toUInt(&converted);
    // Zero is accepted and gives NoError too, so only `ok` tells it from a refusal.
    if (converted)
        return QCanBusFrame::FrameErrors(int(bits));
    *ok = false;
    return QCanBusFrame::NoError;
}

} // namespace zorvikcan
