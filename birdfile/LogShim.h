#pragma once
// The debug log of the application.
#include "app/Log.h"
