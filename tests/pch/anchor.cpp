// Compiled only so that its target can produce the precompiled header the test groups share.
