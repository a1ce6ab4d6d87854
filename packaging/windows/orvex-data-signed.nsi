; The Windows installer of the native messaging host: the host, its two
; manifests beside it, and the registry keys Chrome, Chromium, Edge and
; Firefox look the host up by.
;
;   makensis -DVERSION=0.2.0 -DHOST_EXE=<orvex-data-signed.exe>
;            -DCHROMIUM_JSON=<manifest> -DFIREFOX_JSON=<manifest> -DOUTFILE=<setup.exe>
;            orvex-data-signed.nsi
;
; The manifests name the host by its file name alone, which both browsers take
; on Windows as relative to the manifest's folder: they hold the same bytes
; wherever the host is installed, and a folder name outside the ANSI code page
; (a user's profile) never has to be written into UTF-8 JSON by the installer.
;
; Per user by default (no administrator needed): under
; %LOCALAPPDATA%\Programs\Orvex Data Signed, keys in HKCU. With /ALLUSERS,
; for the machine: under %ProgramFiles%\Orvex Data Signed, keys in HKLM (an
; administrator's run). /S installs silently, /D=<folder> picks the folder.
; The uninstaller (/S silent too) removes the keys and every file it installed,
; in the scope the installation was made in.

; A 64-bit installer for the 64-bit host: it runs where a 32-bit one cannot
; (a 64-bit Wine without its 32-bit half) and sees the registry as the host's
; browsers do, with no WOW64 redirection.
Target amd64-unicode
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!ifndef VERSION | HOST_EXE | CHROMIUM_JSON | FIREFOX_JSON | OUTFILE
  !error "VERSION, HOST_EXE, CHROMIUM_JSON, FIREFOX_JSON and OUTFILE must be defined (-D)"
!endif

!define HOST_NAME "org.orvex.data_signed"
!define PRODUCT "Orvex Data Signed"
!define HOST_FILE "orvex-data-signed.exe"
!define CHROMIUM_MANIFEST "${HOST_NAME}.chromium.json"
!define FIREFOX_MANIFEST "${HOST_NAME}.firefox.json"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${HOST_NAME}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; Chosen in .onInit by scope, unless /D gave one.
InstallDir ""
RequestExecutionLevel user
ShowInstDetails nevershow
ShowUninstDetails nevershow
SetCompressor /SOLID lzma

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} native messaging host installer"
VIAddVersionKey "LegalCopyright" "Orvex maintainers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The registry keys each browser reads its host manifests from. Edge and
; Chrome read the Chromium form; Firefox its own.
!macro ForEachBrowserKey MACRO
  !insertmacro ${MACRO} "Software\Google\Chrome\NativeMessagingHosts\${HOST_NAME}" "${CHROMIUM_MANIFEST}"
  !insertmacro ${MACRO} "Software\Chromium\NativeMessagingHosts\${HOST_NAME}" "${CHROMIUM_MANIFEST}"
  !insertmacro ${MACRO} "Software\Microsoft\Edge\NativeMessagingHosts\${HOST_NAME}" "${CHROMIUM_MANIFEST}"
  !insertmacro ${MACRO} "Software\Mozilla\NativeMessagingHosts\${HOST_NAME}" "${FIREFOX_MANIFEST}"
!macroend

!macro WriteBrowserKey KEY MANIFEST
  ClearErrors
  WriteRegStr SHCTX "${KEY}" "" "$INSTDIR\${MANIFEST}"
  ${If} ${Errors}
    Abort "Cannot write the registry key ${KEY}"
  ${EndIf}
!macroend

!macro DeleteBrowserKey KEY MANIFEST
  DeleteRegKey SHCTX "${KEY}"
!macroend

Var AllUsers

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${If} ${Errors}
    StrCpy $AllUsers 0
  ${Else}
    StrCpy $AllUsers 1
  ${EndIf}
  ${If} $AllUsers == 1
    SetShellVarContext all
    ; The 64-bit host's keys in the 64-bit view of HKLM, where 64-bit
    ; browsers look first.
    SetRegView 64
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${EndIf}
  ${Else}
    SetShellVarContext current
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Host"
  SetOutPath "$INSTDIR"
  ClearErrors
  File "/oname=${HOST_FILE}" "${HOST_EXE}"
  File "/oname=${CHROMIUM_MANIFEST}" "${CHROMIUM_JSON}"
  File "/oname=${FIREFOX_MANIFEST}" "${FIREFOX_JSON}"
  ${If} ${Errors}
    Abort "Cannot write the files into $INSTDIR"
  ${EndIf}
  !insertmacro ForEachBrowserKey WriteBrowserKey

  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Orvex maintainers"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  ; The scope is the one this folder was installed in: a machine-wide
  ; installation names its folder in HKLM.
  SetRegView 64
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 == $INSTDIR
    StrCpy $AllUsers 1
    SetShellVarContext all
  ${Else}
    StrCpy $AllUsers 0
    SetRegView default
    SetShellVarContext current
  ${EndIf}
FunctionEnd

Section "Uninstall"
  !insertmacro ForEachBrowserKey DeleteBrowserKey
  ; Each file by name: the folder may be one the user chose and filled.
  Delete "$INSTDIR\${HOST_FILE}"
  Delete "$INSTDIR\${CHROMIUM_MANIFEST}"
  Delete "$INSTDIR\${FIREFOX_MANIFEST}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
