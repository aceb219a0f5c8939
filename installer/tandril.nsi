; Tandril's installer: a per-user install without elevation.
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=4.3.3 -DVERSION4=4.3.3.0 -DAPP_ID=<application id>
;     -DMAIN_EXE=<tandril.exe> -DVOICE_EXE=<voice helper> -DOUTFILE=<setup.exe> tandril.nsi
;
; Switches: /SILENT (only the progress window, closed when done), /VERYSILENT and /S (no
; window), /SUPPRESSMSGBOXES (every question takes its default answer), /NORESTART (never
; restart Windows; nothing here asks to), /CLOSEAPPLICATIONS (close a running Tandril without
; asking). /SP- is accepted and ignored. The uninstaller also takes /REMOVEDATA: remove the
; settings, keys, log and cache as well.
;
; A running Tandril is closed through its single-instance window: every top-level window of
; the class "Tandril.Instance" gets the registered message "Tandril.Instance.Quit", and setup
; waits for its process to end before it replaces or removes any file.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
AllowSkipFiles off

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!ifndef VERSION | VERSION4 | APP_ID | MAIN_EXE | VOICE_EXE | OUTFILE
  !error "define VERSION, VERSION4, APP_ID, MAIN_EXE, VOICE_EXE and OUTFILE"
!endif

!define NAME "Tandril"
!define MAIN "tandril.exe"
!define VOICE "Tandril语音.exe"
!define UNINSTALLER "uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${NAME}.lnk"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
!define INSTANCE_CLASS "Tandril.Instance"
!define INSTANCE_QUIT "Tandril.Instance.Quit"
; How long a running Tandril gets to quit.
!define QUIT_WAIT_MS 20000

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"
ShowInstDetails hide
ShowUninstDetails hide

Var Silent       ; no pages but the progress window
Var NoWindow     ; no window at all
Var NoBoxes      ; questions take their default answers
Var CloseApps    ; close a running Tandril without asking
Var RemoveData   ; uninstaller: remove the user's data too
Var WasRunning   ; setup closed a running Tandril
Var CloseError   ; a running Tandril did not quit
Var Moved        ; how many of the program's files went aside (.old), in the order of SwapIn
Var Placed       ; how many new files took their names
Var Swapping     ; the program's files are being replaced
Var Recovered    ; a failed install has put the old version back and started it

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${MAIN}"
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenSilent
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenSilent
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenSilent
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_CUSTOMFUNCTION_PRE un.SkipWhenSilent
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_CUSTOMFUNCTION_PRE un.SkipWhenSilent
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one for systems in neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString Closing ${LANG_ENGLISH} "Closing ${NAME}…"
LangString Closing ${LANG_SIMPCHINESE} "正在关闭 ${NAME}…"
LangString RunningAsk ${LANG_ENGLISH} "${NAME} is running. Setup will close it before it replaces the program's files."
LangString RunningAsk ${LANG_SIMPCHINESE} "${NAME} 正在运行。安装程序会先关闭它，再替换程序文件。"
LangString UnRunningAsk ${LANG_ENGLISH} "${NAME} is running. It will be closed before it is removed."
LangString UnRunningAsk ${LANG_SIMPCHINESE} "${NAME} 正在运行。卸载前会先关闭它。"
LangString CloseFailed ${LANG_ENGLISH} "${NAME} did not close. Quit it from its tray icon and try again."
LangString CloseFailed ${LANG_SIMPCHINESE} "${NAME} 没有退出。请从托盘图标退出它，然后再试一次。"
LangString UpdateFailed ${LANG_ENGLISH} "${NAME} could not be replaced; the installed version stays as it was."
LangString UpdateFailed ${LANG_SIMPCHINESE} "无法替换 ${NAME}，已安装的版本保持原样。"
LangString ProgramSection ${LANG_ENGLISH} "${NAME} program"
LangString ProgramSection ${LANG_SIMPCHINESE} "${NAME} 程序"
LangString ProgramSectionInfo ${LANG_ENGLISH} "Removes the program files and the Start-menu shortcut of ${NAME}."
LangString ProgramSectionInfo ${LANG_SIMPCHINESE} "删除 ${NAME} 的程序文件和开始菜单快捷方式。"
LangString DataSection ${LANG_ENGLISH} "My settings and data"
LangString DataSection ${LANG_SIMPCHINESE} "我的设置和数据"
LangString DataSectionInfo ${LANG_ENGLISH} "Also removes the settings, login, keys, log and update cache of ${NAME}. Received files stay."
LangString DataSectionInfo ${LANG_SIMPCHINESE} "同时删除 ${NAME} 的设置、登录信息、密钥、日志和更新缓存。收到的文件会保留。"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
!macro VERSION_KEYS lang
  VIAddVersionKey /LANG=${lang} "ProductName" "${NAME}"
  VIAddVersionKey /LANG=${lang} "ProductVersion" "${VERSION}"
  VIAddVersionKey /LANG=${lang} "FileVersion" "${VERSION}"
  VIAddVersionKey /LANG=${lang} "FileDescription" "${NAME} ${VERSION} Setup"
  VIAddVersionKey /LANG=${lang} "OriginalFilename" "${NAME}-${VERSION}-setup.exe"
  VIAddVersionKey /LANG=${lang} "LegalCopyright" "${NAME}"
!macroend
!insertmacro VERSION_KEYS ${LANG_ENGLISH}
!insertmacro VERSION_KEYS ${LANG_SIMPCHINESE}

; Sets the switch variables from the command line: each switch is a whole word, in any case.
!macro PARSE_SWITCHES un
Function ${un}ParseSwitches
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  StrCpy $Silent 0
  StrCpy $NoWindow 0
  StrCpy $NoBoxes 0
  StrCpy $CloseApps 0
  StrCpy $RemoveData 0
  ${GetParameters} $R0
  StrCpy $R1 0
  next:
    StrCpy $R2 $R0 1 $R1
    StrCmp $R2 "" done
    ${If} $R2 == " "
    ${OrIf} $R2 == "$\t"
      IntOp $R1 $R1 + 1
      Goto next
    ${EndIf}
    StrCpy $R3 $R1
    word:
      IntOp $R3 $R3 + 1
      StrCpy $R2 $R0 1 $R3
      StrCmp $R2 "" +3
      StrCmp $R2 " " +2
      StrCmp $R2 "$\t" 0 word
    IntOp $R4 $R3 - $R1
    StrCpy $R2 $R0 $R4 $R1
    StrCpy $R1 $R3
    ${If} $R2 == "/SILENT"
      StrCpy $Silent 1
    ${ElseIf} $R2 == "/VERYSILENT"
      StrCpy $Silent 1
      StrCpy $NoWindow 1
    ${ElseIf} $R2 == "/SUPPRESSMSGBOXES"
      StrCpy $NoBoxes 1
    ${ElseIf} $R2 == "/CLOSEAPPLICATIONS"
      StrCpy $CloseApps 1
    ${ElseIf} $R2 == "/REMOVEDATA"
      StrCpy $RemoveData 1
    ${EndIf}
    ; /NORESTART, /SP- and anything else: nothing to do.
    Goto next
  done:
  IfSilent 0 +3
    StrCpy $Silent 1
    StrCpy $NoWindow 1
  ${If} $NoWindow == 1
    StrCpy $NoBoxes 1
    SetSilent silent
  ${EndIf}
  ${If} $Silent == 1
    SetAutoClose true
  ${EndIf}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Function ${un}SkipWhenSilent
  ${If} $Silent == 1
    Abort
  ${EndIf}
FunctionEnd
!macroend
!insertmacro PARSE_SWITCHES ""
!insertmacro PARSE_SWITCHES "un."

; Asks every running Tandril to quit and waits for each process to end. Sets $WasRunning to 1
; when one was running, and $CloseError to "timeout" when one did not end in time.
!macro CLOSE_RUNNING un
Function ${un}CloseRunning
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  StrCpy $CloseError ""
  System::Call 'user32::RegisterWindowMessageW(w "${INSTANCE_QUIT}") i .R0'
  StrCpy $R4 0
  loop:
    FindWindow $R1 "${INSTANCE_CLASS}"
    StrCmp $R1 0 done
    IntOp $R4 $R4 + 1
    ${If} $R4 > 64
      StrCpy $CloseError "timeout"
      Goto done
    ${EndIf}
    StrCpy $WasRunning 1
    StrCpy $R2 0
    System::Call 'user32::GetWindowThreadProcessId(p R1, *i .R2) i .R3'
    ${If} $R2 == 0
      ; The window went while we looked.
      Sleep 50
      Goto loop
    ${EndIf}
    ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
    System::Call 'kernel32::OpenProcess(i 0x00101000, i 0, i R2) p .R3'
    System::Call 'user32::PostMessageW(p R1, i R0, p 0, p 0)'
    ${If} $R3 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p R3, i ${QUIT_WAIT_MS}) i .R2'
      System::Call 'kernel32::CloseHandle(p R3)'
      ${If} $R2 != 0
        StrCpy $CloseError "timeout"
        Goto done
      ${EndIf}
    ${Else}
      ; No handle to wait on: wait for the window to go instead.
      StrCpy $R2 0
      wait:
        System::Call 'user32::IsWindow(p R1) i .R3'
        StrCmp $R3 0 loop
        IntOp $R2 $R2 + 100
        ${If} $R2 >= ${QUIT_WAIT_MS}
          StrCpy $CloseError "timeout"
          Goto done
        ${EndIf}
        Sleep 100
        Goto wait
    ${EndIf}
    Goto loop
  done:
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Closes a running Tandril before files change: asks first unless told to close it or to ask
; nothing (the answer then is to close it). Aborts when the user declines or it does not quit.
Function ${un}CloseBeforeChange
  StrCpy $CloseError ""
  FindWindow $0 "${INSTANCE_CLASS}"
  StrCmp $0 0 none
  ${If} $CloseApps != 1
  ${AndIf} $NoBoxes != 1
    !if "${un}" == ""
      MessageBox MB_OKCANCEL|MB_ICONINFORMATION "$(RunningAsk)" IDOK +2
    !else
      MessageBox MB_OKCANCEL|MB_ICONINFORMATION "$(UnRunningAsk)" IDOK +2
    !endif
      Abort
  ${EndIf}
  DetailPrint "$(Closing)"
  Call ${un}CloseRunning
  none:
  ${If} $CloseError != ""
    DetailPrint "$(CloseFailed)"
    ${If} $NoBoxes != 1
      MessageBox MB_OK|MB_ICONSTOP "$(CloseFailed)"
    ${EndIf}
    SetErrorLevel 3
    ; A silent run has nobody to close its window.
    ${If} $Silent == 1
      Quit
    ${EndIf}
    Abort
  ${EndIf}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

; Gives the shortcut the application's identity, under which Windows shows its notifications.
; Systems whose shortcuts keep no properties keep the plain shortcut.
Function SetShortcutAppId
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R9
  StrCpy $R1 0
  StrCpy $R2 0
  ; CLSID_ShellLink, CLSCTX_INPROC_SERVER, IID_IShellLinkW
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, \
    g "{000214F9-0000-0000-C000-000000000046}", *p .R0) i .R9'
  ${If} $R9 != 0
    Goto done
  ${EndIf}
  ; IPersistFile: Load(path, STGM_READWRITE)
  System::Call '$R0->0(g "{0000010b-0000-0000-C000-000000000046}", *p .R1) i .R9'
  ${If} $R9 != 0
    Goto release
  ${EndIf}
  System::Call '$R1->5(w "${SHORTCUT}", i 2) i .R9'
  ${If} $R9 != 0
    Goto release
  ${EndIf}
  ; IPropertyStore: SetValue(PKEY_AppUserModel_ID, VT_LPWSTR) and Commit
  System::Call '$R0->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .R2) i .R9'
  ${If} $R9 != 0
    Goto release
  ${EndIf}
  System::Call '*(&g16 "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .R3'
  System::Call '*(&w128 "${APP_ID}") p .R4'
  System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, p R4, p 0) p .R5'
  System::Call '$R2->6(p R3, p R5) i .R9'
  ${If} $R9 == 0
    System::Call '$R2->7() i .R9'
    ${If} $R9 == 0
      ; Save(NULL, TRUE): into the file it was loaded from.
      System::Call '$R1->6(p 0, i 1) i .R9'
    ${EndIf}
  ${EndIf}
  System::Free $R5
  System::Free $R4
  System::Free $R3
  release:
  ${If} $R2 P<> 0
    System::Call '$R2->2()'
  ${EndIf}
  ${If} $R1 P<> 0
    System::Call '$R1->2()'
  ${EndIf}
  System::Call '$R0->2()'
  done:
  Pop $R9
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call ParseSwitches
FunctionEnd

; The program's files are replaced only once every new one is written: each is written under
; "<name>.new", then each old one goes aside as "<name>.old" and each new one takes its name.
; Any failure on the way (a file in use, a full disk) undoes every step done, so that the old
; version stays whole; .onInstFailed starts it again.
!macro STAGED_NAMES op
  !insertmacro ${op} 0 "${MAIN}"
  !insertmacro ${op} 1 "${VOICE}"
  !insertmacro ${op} 2 "${UNINSTALLER}"
!macroend

!macro CLEAR_STAGED i name
  Delete "$INSTDIR\${name}.new"
  Delete "$INSTDIR\${name}.old"
!macroend

!macro ASIDE i name
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\${name}"
    Rename "$INSTDIR\${name}" "$INSTDIR\${name}.old"
  ${EndIf}
  IfErrors swap_failed
  IntOp $Moved $Moved + 1
!macroend

!macro PLACE i name
  ClearErrors
  Rename "$INSTDIR\${name}.new" "$INSTDIR\${name}"
  IfErrors swap_failed
  IntOp $Placed $Placed + 1
!macroend

!macro UNDO i name
  ${If} $Placed > ${i}
    Delete "$INSTDIR\${name}"
  ${EndIf}
  ${If} $Moved > ${i}
  ${AndIf} ${FileExists} "$INSTDIR\${name}.old"
    Rename "$INSTDIR\${name}.old" "$INSTDIR\${name}"
  ${EndIf}
  Delete "$INSTDIR\${name}.new"
!macroend

!macro DROP_OLD i name
  Delete "$INSTDIR\${name}.old"
!macroend

; Puts the written files in place; sets the error flag, with everything undone, on a failure.
Function SwapIn
  StrCpy $Moved 0
  StrCpy $Placed 0
  !insertmacro STAGED_NAMES ASIDE
  !insertmacro STAGED_NAMES PLACE
  StrCpy $Swapping 0
  ; A file still in use stays until the next install clears it.
  !insertmacro STAGED_NAMES DROP_OLD
  ClearErrors
  Return
  swap_failed:
  Call RestoreOld
  SetErrors
FunctionEnd

Function RestoreOld
  !insertmacro STAGED_NAMES UNDO
  StrCpy $Moved 0
  StrCpy $Placed 0
  StrCpy $Swapping 0
FunctionEnd

; Every failure of the install ends here: the old files back in place, and the Tandril that
; setup closed (or that started a silent update and quit) started again, once.
Function RecoverOld
  ${If} $Swapping == 1
    Call RestoreOld
  ${EndIf}
  ${If} $Recovered == 1
    Return
  ${EndIf}
  StrCpy $Recovered 1
  StrCpy $0 $WasRunning
  ${If} $Silent == 1
  ${AndIf} $CloseApps == 1
    StrCpy $0 1
  ${EndIf}
  ${If} $0 == 1
  ${AndIf} $CloseError == ""
  ${AndIf} ${FileExists} "$INSTDIR\${MAIN}"
    Exec '"$INSTDIR\${MAIN}"'
  ${EndIf}
FunctionEnd

Function .onInstFailed
  Call RecoverOld
FunctionEnd

Section "-Program"
  StrCpy $WasRunning 0
  StrCpy $Swapping 0
  StrCpy $Recovered 0
  Call CloseBeforeChange
  SetOutPath "$INSTDIR"
  SetOverwrite on
  !insertmacro STAGED_NAMES CLEAR_STAGED
  StrCpy $Moved 0
  StrCpy $Placed 0
  StrCpy $Swapping 1
  ClearErrors
  File "/oname=${MAIN}.new" "${MAIN_EXE}"
  File "/oname=${VOICE}.new" "${VOICE_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}.new"
  ${IfNot} ${Errors}
    Call SwapIn
  ${EndIf}
  ${If} ${Errors}
    DetailPrint "$(UpdateFailed)"
    ${If} $NoBoxes != 1
      MessageBox MB_OK|MB_ICONSTOP "$(UpdateFailed)"
    ${EndIf}
    Call RecoverOld
    SetErrorLevel 4
    ; A silent run has nobody to close its window.
    ${If} $Silent == 1
      Quit
    ${EndIf}
    Abort
  ${EndIf}

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${MAIN}" "" "$INSTDIR\${MAIN}" 0 SW_SHOWNORMAL "" "${NAME}"
  Call SetShortcutAppId

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${NAME}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${MAIN}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  ; A silent update reopens Tandril: the one it closed, or the one that started it and quit
  ; (the update passes /CLOSEAPPLICATIONS).
  ${If} $Silent == 1
    ${If} $WasRunning == 1
    ${OrIf} $CloseApps == 1
      Exec '"$INSTDIR\${MAIN}"'
    ${EndIf}
  ${EndIf}
SectionEnd

Section "!un.$(ProgramSection)" UnProgram
  SectionIn RO
  StrCpy $WasRunning 0
  Call un.CloseBeforeChange
  ; The shortcut first, so that none is left pointing at a removed program.
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\${MAIN}"
  Delete "$INSTDIR\${VOICE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  !insertmacro STAGED_NAMES CLEAR_STAGED
  ; Only our own files go: the folder stays when anything else is in it.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

; Sets $R9 to 1 when the path is a folder of its own, not a link to another (a junction or a
; symbolic link, both reparse points), else to 0.
!macro PLAIN_FOLDER path
  System::Call 'kernel32::GetFileAttributesW(w "${path}") i .R9'
  ${If} $R9 = -1
    StrCpy $R9 0
  ${Else}
    ; FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
    IntOp $R9 $R9 & 0x410
    ${If} $R9 = 0x10
      StrCpy $R9 1
    ${Else}
      StrCpy $R9 0
    ${EndIf}
  ${EndIf}
!macroend

; The settings folder holds what the program writes there: the configuration (a damaged copy
; of it, and the device id kept beside it), the log files, the voice log, the list of received
; transfers, the notification marker and the diagnostics archives. Only those go; files
; received into it (where there is no Downloads folder) and anything else stay, and no link
; is followed.
Section /o "un.$(DataSection)" UnData
  StrCpy $R0 "$APPDATA\${NAME}"
  !insertmacro PLAIN_FOLDER "$R0"
  ${If} $R9 = 1
    Delete "$R0\config.json"
    Delete "$R0\.config.json.*.tmp"
    Delete "$R0\config.json.bad"
    Delete "$R0\.config.json.bad.*.tmp"
    Delete "$R0\device-id"
    Delete "$R0\.device-id.*.tmp"
    Delete "$R0\tandril.log"
    Delete "$R0\tandril.log.old"
    Delete "$R0\voice.log"
    Delete "$R0\received-ids"
    Delete "$R0\.received-ids.*.tmp"
    Delete "$R0\.notify-*"
    !insertmacro PLAIN_FOLDER "$R0\诊断"
    ${If} $R9 = 1
      Delete "$R0\诊断\Tandril诊断-*.zip"
      Delete "$R0\诊断\.tmp-*.zip"
    ${EndIf}
    ; An empty folder, or the link itself.
    RMDir "$R0\诊断"
    RMDir "$R0"
  ${EndIf}
  ; The cache holds the downloads of updates.
  StrCpy $R0 "$LOCALAPPDATA\${NAME}"
  !insertmacro PLAIN_FOLDER "$R0"
  ${If} $R9 = 1
    !insertmacro PLAIN_FOLDER "$R0\update"
    ${If} $R9 = 1
      Delete "$R0\update\*.exe"
      Delete "$R0\update\*.exe.part"
    ${EndIf}
    RMDir "$R0\update"
    RMDir "$R0"
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  Call un.ParseSwitches
  ${If} $RemoveData == 1
    SectionSetFlags ${UnData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnProgram} "$(ProgramSectionInfo)"
  !insertmacro MUI_DESCRIPTION_TEXT ${UnData} "$(DataSectionInfo)"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
