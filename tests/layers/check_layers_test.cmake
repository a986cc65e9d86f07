# Runs the include check on small trees, one per rule, and on a clean one: each offending include
# must fail the check with its own message, and the clean tree must pass.
#   cmake -DCHECKER=<check_layers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
cmake_policy(SET CMP0007 NEW) # empty list elements count (the expected message may be empty)
include(${CMAKE_CURRENT_LIST_DIR}/expect_check.cmake)
set(headers common/le_bytes.h protocol/protocol.h drivers/driver_table.h drivers/virtual/virtual_adapter.h
    drivers/virtual/adapter_impl.h drivers/winusb/winusb_driver.h usbdevice/usbdevice.h
    usbdevice/usb_logging.h transport/transport_session.h sdk/sdk_session.h)

# case name | file | include | expected message (empty: the check passes)
set(cases
  "clean|sdk/session.cpp|transport/transport_session.h|"
  "own folder|usbdevice/rx.cpp|usbdevice/usb_logging.h|"
  "common from the top|sdk/bytes.cpp|common/le_bytes.h|"
  "common is the bottom|common/le_bytes.h|protocol/protocol.h|common may not include the protocol layer above it"
  "driver list|drivers/drivers.cpp|drivers/winusb/winusb_driver.h|"
  "upward|protocol/dlc.cpp|usbdevice/usbdevice.h|protocol may not include the usbdevice layer above it"
  "private header|transport/worker.cpp|usbdevice/usb_logging.h|a header the usbdevice layer keeps to itself"
  "driver from above|usbdevice/open.cpp|drivers/virtual/virtual_adapter.h|a header the drivers layer keeps to itself"
  "seam names a driver|drivers/driver_select.cpp|drivers/virtual/virtual_adapter.h|the seam names no driver"
  "driver into driver|drivers/winusb/winusb.cpp|drivers/virtual/adapter_impl.h|one driver does not include another"
  "relative path|transport/x.cpp|../usbdevice/usbdevice.h|name headers from src/"
  "C interface below the sdk|usbdevice/api.cpp|zorvik.h|only the sdk layer implements the C interface")

list(TRANSFORM headers PREPEND src/)
run_cases(TITLE "include check" CASES ${cases} HEADERS ${headers} IN src/ NAMED src/
          BEFORE "#include \"" AFTER "\"\n" MENTION " includes")

