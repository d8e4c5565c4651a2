// Anchor translation unit of the App shared library; the code lives in the
// per-folder static libraries linked into it whole.
