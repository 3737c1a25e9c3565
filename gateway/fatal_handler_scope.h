// Installs a MEX module's handler for the core's fatal conditions for the
// duration of one command and restores the previous handler afterwards, so
// that a program embedding the module next to direct core calls keeps its
// own handler outside it.
#pragma once

#include "core/brennic.h"

class FatalHandlerScope {
public:
    explicit FatalHandlerScope(TarnwickFatalHandler handler)
        : previous_(tarnwick_set_fatal_handler(handler)) {}
    ~FatalHandlerScope() { tarnwick_set_fatal_handler(previous_); }
    FatalHandlerScope(const FatalHandlerScope&) = delete;
    FatalHandlerScope& operator=(const FatalHandlerScope&) = delete;

private:
    TarnwickFatalHandler previous_;
};
