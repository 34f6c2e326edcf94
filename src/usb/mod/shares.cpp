#include "usb/mod/shares.hpp"
