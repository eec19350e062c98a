# Read by the sanitizer trees' configuration (scripts/build.sh), which compiles each target's
# sources in batches. These targets keep one object a source: files of theirs define the same
# names in their anonymous namespaces, which a batch would join, or derive test classes outside
# them from fixtures inside them, which GCC's subobject-linkage warning refuses once the file is
# included into a batch as a header would be. A target leaves the list once that is mended.
cmake_language(DEFER CALL set_target_properties
  corlith_platform corlith_ui corlith_core corlith_utilities corlith_certificates corlith_app webinstaller_sevenzip
  webinstaller_engine
  AppTests BaseTests CertificatesTests CoreTests FileLoggerTests InstallerEndToEndTests InstallerEngineTests
  OpenSSLHelpersTests PlatformTests PlatformUiTests UpgradeAdapterTests UtilitiesTests
  PROPERTIES UNITY_BUILD OFF)
