#include "updater/src/version.hpp"
