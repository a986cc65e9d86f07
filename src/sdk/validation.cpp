#include "sdk/validation.h"

namespace sdk {

bool validTiming(const ZORVIK_BitTiming& t)
{
    // SJW may not exceed timeSeg2 or 4: with timeSeg2 3 the limit is 3, with 6 it is 4. An SJW of
    // 0 passes.
    const uint32_t sjwLimit = t.timeSeg2 < 4 ? t.timeSeg2 : 4;
    return t.bitrate > 0 && t.prescaler >= 1 && t.prescaler <= 1024 && t.timeSeg1 >= 1 && t.timeSeg1 <= 16 &&
           t.timeSeg2 >= 1 && t.timeSeg2 <= 8 && t.sjw <= sjwLimit;
}

int32_t checkOpenConfig(const ZORVIK_Config* config)
{
    if (!config)
        return ZORVIK_ERR_INVALID_ARG;
    if (config->structSize != sizeof(ZORVIK_Config))
        return ZORVIK_ERR_INVALID_ARG;
    if (config->mode > ZORVIK_MODE_FD)
        return ZORVIK_ERR_INVALID_ARG;
    if (config->channel != 0)
        return ZORVIK_ERR_INVALID_ARG;
    if (!validTiming(config->nominalTiming))
        return ZORVIK_ERR_INVALID_ARG;
    // In classic mode the data timing is ignored, whatever it holds.
    if (config->mode == ZORVIK_MODE_FD && !validTiming(config->dataTiming))
        return ZORVIK_ERR_INVALID_ARG;
    if (config->rxQueueCapacity > 262144u || config->txResultCapacity > 262144u)
        return ZORVIK_ERR_INVALID_ARG;
    return ZORVIK_OK;
}

bool isAdapterPath(const QString& path)
{
    return path.contains(QLatin1String("vid_0caa&pid_1250"), Qt::CaseInsensitive);
}

int32_t parseDevicePath(const char* path, QString& out)
{
    // Cleared first, so a refused path leaves no old value behind.
    out.clear();
    if (!path || path[0] == '\0')
        return ZORVIK_OK;
    const QString text = QString::fromUtf8(path);
    if (text.isEmpty())
        return ZORVIK_OK;
    // The prefix must stand at the start; the adapter's ids may follow anywhere.
    if (!text.startsWith(QLatin1String("\\\\?\\USB#"), Qt::CaseInsensitive) || !isAdapterPath(text))
        return ZORVIK_ERR_INVALID_ARG;
    out = text;
    return ZORVIK_OK;
}

} // namespace sdk
