// Hex helpers for writing byte vectors in tests the way they appear on the wire.
#pragma once

#include <QByteArray>

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

inline QByteArray repeated(int count, char byte)
{
    return QByteArray(count, byte);
}

inline const unsigned char* bytes(const QByteArray& b)
{
    return reinterpret_cast<const unsigned char*>(b.constData());
}
