// Must not compile: the returned result is dropped unread.
#include "lib/result.h"

lib::Result<int> Count();

void Caller() { Count(); }
