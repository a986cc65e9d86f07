# The library's exports, the one list: the linker's version script (zorvik.map), the Windows
# module-definition file (zorvik.def, also shipped in the Windows zip) and the header the symbol
# test compares the built library against are all generated from it at configure time.
# A new export is added here and in include/zorvik.h, nowhere else.
set(ZORVIK_EXPORTS
  ZORVIK_GetApiVersion
  ZORVIK_Enumerate
  ZORVIK_Open
  ZORVIK_Close
  ZORVIK_Disconnect
  ZORVIK_SendFrame
  ZORVIK_SendBatch
  ZORVIK_SendBatchContinuingOnTimeout
  ZORVIK_ReadTxResults
  ZORVIK_CancelTx
  ZORVIK_AbortTx
  ZORVIK_GetLastTxError
  ZORVIK_ReceiveBatch
  ZORVIK_ReceiveDetailed
  ZORVIK_GetDeviceInfo
  ZORVIK_GetBusStatus
  ZORVIK_GetStatistics
  ZORVIK_SetTermination
  ZORVIK_SetHardwareFilter
  ZORVIK_GetHardwareFilter
  ZORVIK_StartBaudScan
  ZORVIK_ReadBaudScan
  ZORVIK_StartFdBaudScan
  ZORVIK_ReadFdBaudScan
  ZORVIK_CancelFdBaudScan
  ZORVIK_ApplyFdBaudScanResult
  ZORVIK_Iap)

# Writes zorvik.map, zorvik.def and zorvik_exports.h into `dir` (each only when its text changes,
# so nothing relinks for a configure that changed nothing).
function(zorvik_generate_exports dir)
  set(map "{\n  global:\n")
  set(def "LIBRARY zorvik\nEXPORTS\n")
  set(names "")
  foreach(name IN LISTS ZORVIK_EXPORTS)
    string(APPEND map "    ${name};\n")
    string(APPEND def "    ${name}\n")
    string(APPEND names "    \"${name}\",\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  list(LENGTH ZORVIK_EXPORTS count)
  set(header "// Generated from cmake/exports.cmake: the names the shared library exports, no more.\n"
             "#pragma once\n\n"
             "#define ZORVIK_EXPORT_COUNT ${count}\n"
             "#define ZORVIK_EXPORT_NAMES \\\n${names}")
  string(REPLACE ";" "" header "${header}")
  string(REGEX REPLACE ",\n$" "\n" header "${header}")
  string(REPLACE "\",\n" "\", \\\n" header "${header}")
  file(CONFIGURE OUTPUT ${dir}/zorvik.map CONTENT "${map}" @ONLY)
  file(CONFIGURE OUTPUT ${dir}/zorvik.def CONTENT "${def}" @ONLY)
  file(CONFIGURE OUTPUT ${dir}/zorvik_exports.h CONTENT "${header}" @ONLY)
endfunction()
