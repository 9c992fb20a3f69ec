// Kept apart from the rest: <asm/termbits.h> declares its own struct termios,
// which clashes with the C library's <termios.h>.
#include "custom_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace linewire {

bool set_custom_speed(int fd, int rate) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        return false;
    }
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(rate);
    tio.c_ospeed = static_cast<speed_t>(rate);
    return ::ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace linewire
