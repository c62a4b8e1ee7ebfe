// Placeholder until the floating window manager lands.
