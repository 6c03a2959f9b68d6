# The Impress automation server; filled in with the LibreOffice SDK build.
