// The adapters present as the library lists them, and the interface names that choose one:
// an index in the current list ("0", "1", ...; empty means "0") or a device path.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace zorvikcan {

// True when `name` is an index (the empty name is index 0).
bool isIndexName(const QString& name, uint32_t* index);
// The device paths present, in the library's order; false with `error` when listing failed.
bool enumerateAdapters(std::vector<QString>& paths, QString& error);
// The device path `interfaceName` names now: an index's path in the current list, or the
// path itself in the list's spelling (paths match in any letter case). False with `error`
// when the index is beyond the list or listing failed.
bool resolveAdapter(const QString& interfaceName, QString& path, QString& error);
// The library uses its virtual adapter whenever ZORVIK_SIMULATOR asks for it, and only then.
bool virtualAdapterInUse();

} // namespace zorvikcan
