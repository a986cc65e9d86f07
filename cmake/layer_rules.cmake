# The library's layers and the includes each may make (read by layers.cmake and check_layers.cmake).
#
# Layers, lowest first: protocol <- drivers <- usbdevice <- transport <- sdk (the tool sees only
# include/zorvik.h). A file may include every header of its own layer and the interface headers
# (listed here) of the layers below it. Within the drivers layer the seam (the files directly in
# src/drivers and in os/) names no particular driver: a driver folder sees the seam and itself,
# and only drivers.cpp, the list of drivers of the build, includes each driver's own header.
set(ZORVIK_LAYERS protocol drivers usbdevice transport sdk)
set(ZORVIK_INTERFACE_protocol protocol/protocol.h protocol/le_bytes.h)
set(ZORVIK_INTERFACE_drivers drivers/driver_table.h drivers/usb_platform.h)
set(ZORVIK_INTERFACE_usbdevice usbdevice/usbdevice.h)
set(ZORVIK_INTERFACE_transport transport/transport_session.h)
set(ZORVIK_INTERFACE_sdk)
set(ZORVIK_DRIVER_FOLDERS virtual winusb libusb)
set(ZORVIK_DRIVER_HEADERS drivers/virtual/virtual_adapter.h drivers/winusb/winusb_driver.h
  drivers/libusb/libusb_driver.h)

