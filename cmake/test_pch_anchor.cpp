// Empty: the target built from it only makes the precompiled header the
// test binaries share.
