# Runs the namespace check on small trees, one file each: every file whose namespaces break the
# rule must fail the check with its own message, and every allowed one must pass.
#   cmake -DCHECKER=<check_namespaces.cmake> -DWORK=<scratch folder> -P check_namespaces_test.cmake
cmake_policy(SET CMP0007 NEW) # empty list elements count (the expected message may be empty)
include(${CMAKE_CURRENT_LIST_DIR}/expect_check.cmake)

# case name | file | its text | expected message (empty: the check passes)
set(cases
  "own namespace|drivers/libusb/x.cpp|namespace drivers::libusb {\nnamespace {\n} // namespace\n} // namespace drivers::libusb\n|"
  "nested inside its own|drivers/virtual/wire.h|namespace drivers::virtual_adapter {\nnamespace wire {\n} // namespace wire\n} // namespace drivers::virtual_adapter\n|"
  "forward declaration of a lower layer|sdk/s.h|namespace transport {\n} // namespace transport\nnamespace sdk {\n} // namespace sdk\n|"
  "no namespace at all|sdk/exports.cpp|int x = 0\n|"
  "common keeps its helpers|common/bytes.h|namespace le {\n} // namespace le\n|"
  "parent namespace in a driver folder|drivers/libusb/x.cpp|namespace drivers {\n} // namespace drivers\n|opens namespace drivers: the code of src/drivers/libusb belongs to drivers::libusb"
  "layer above|usbdevice/x.cpp|namespace sdk {\n} // namespace sdk\n|opens namespace sdk: the code of src/usbdevice belongs to usbdev"
  "a name of its own|drivers/virtual/x.cpp|namespace sim {\n} // namespace sim\n|opens namespace sim: the code of src/drivers/virtual belongs to drivers::virtual_adapter"
  "nesting written in two lines|usbdevice/diagnostics/x.h|namespace usbdev {\nnamespace diagnostics {\n} // namespace diagnostics\n} // namespace usbdev\n|opens namespace usbdev: the code of src/usbdevice/diagnostics belongs to usbdev::diagnostics"
  "closed without its comment|transport/x.cpp|namespace transport {\n}\n|a namespace is not closed with"
  "folder without a namespace|tools/x.cpp|int x = 0\n|its folder has no namespace")

run_cases(TITLE "namespace check" CASES ${cases} IN src/ NAMED src/)
