# Read by the sanitizer trees' configuration (scripts/build.sh), which compiles each target's
# sources in batches. These libraries keep one object a source: files of theirs define the same
# names in their anonymous namespaces, which a batch would join, or give a class a member of a
# type from one, which GCC's subobject-linkage warning refuses once the file is included into a
# batch as a header would be. A library leaves the list once its files are mended.
cmake_language(DEFER CALL set_target_properties
  corlith_platform corlith_ui corlith_core corlith_utilities corlith_certificates corlith_app webinstaller_sevenzip
  webinstaller_engine
  PROPERTIES UNITY_BUILD OFF)
