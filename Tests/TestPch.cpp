// The translation unit that builds the test suites' shared precompiled header (GoogleTest,
// GoogleMock and the standard headers every suite uses); each suite reuses it.
