// Must not compile: the returned error is dropped unread.
#include "lib/result.h"

lib::Error Step();

void Caller() { Step(); }
