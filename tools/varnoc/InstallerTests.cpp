#include "tools/varnoc/Installer.h"
