// Line speeds that have no Bxxx constant.
#pragma once

namespace linewire {

// Sets input and output speed of the terminal `fd` to `rate` bits per second
// through the kernel's arbitrary-rate interface. Returns false (errno set)
// when the device refuses it.
bool set_custom_speed(int fd, int rate);

}  // namespace linewire
