// A text module that reaches up into the platform layer.
#pragma once

#include "platform/file_system.h"
