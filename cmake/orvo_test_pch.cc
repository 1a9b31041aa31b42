// The source that builds the test programs' shared precompiled header.
