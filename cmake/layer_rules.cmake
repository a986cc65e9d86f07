# The library's layers and the includes each may make (read by layers.cmake and check_layers.cmake).
#
# Layers, lowest first: common <- protocol <- drivers <- usbdevice <- transport <- sdk (the tool
# sees only include/zorvik.h); common holds small headers without Qt that every layer may use. A file may include every header of its own layer and the interface headers
# (listed here) of the layers below it. Within the drivers layer the seam (the files directly in
# src/drivers and in os/) names no particular driver: a driver folder sees the seam and itself,
# and only drivers.cpp, the list of drivers of the build, includes each driver's own header.
set(ZORVIK_LAYERS common protocol drivers usbdevice transport sdk)
set(ZORVIK_INTERFACE_common common/le_bytes.h common/thread_annotations.h common/can_frame_bits.h)
set(ZORVIK_INTERFACE_protocol protocol/protocol.h)
set(ZORVIK_INTERFACE_drivers drivers/driver_table.h drivers/usb_platform.h)
set(ZORVIK_INTERFACE_usbdevice usbdevice/usbdevice.h)
set(ZORVIK_INTERFACE_transport transport/transport_session.h)
set(ZORVIK_INTERFACE_sdk)
set(ZORVIK_DRIVER_FOLDERS virtual winusb libusb)
set(ZORVIK_DRIVER_HEADERS drivers/virtual/virtual_adapter.h drivers/winusb/winusb_driver.h
  drivers/libusb/libusb_driver.h)

