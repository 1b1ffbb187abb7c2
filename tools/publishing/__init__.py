"""tools/publish in parts: settings, builds, served files, patches, the two kinds of release, and how files are written."""
