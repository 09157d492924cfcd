// The read lease on users.dat (see watch_for_writers): the system tells of
// its break by SIGIO, whose handler marks the lease broken and releases it at
// once, so that the other process never waits for this one. watch_lease(fd)
// names the descriptor that holds the lease (-1 for none); forget_lease(fd)
// before that descriptor is closed.
#pragma once

void watch_lease(int fd);
void forget_lease(int fd);
bool lease_broken();
