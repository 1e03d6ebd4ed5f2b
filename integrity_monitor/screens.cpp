// Everything SENTRAX tells the user: framed boxes in the line characters of
// code page 437, written to DOS standard output so that they can be
// redirected. Clearing the screen and key waits act on the console itself.
#include <initializer_list>

#include "platform/console.h"
#include "sentrax.h"

namespace sentrax {

// Builds each screen as a single string of framed lines and sends it through writeText, which
// hands a failed or short write to stop. Screens that wait for a key call showScreens first, so
// that the text is out before the wait. Some screens clear the console before drawing, while the
// result boxes and the one-line reports add to what is already there. The order of screens is
// decided by the runs in sentrax.cpp; nothing is remembered here between calls, and
// ChangeAlertScreen returns the pressed key for its caller to judge.
void writeText(std::string_view text) {
  auto written = dos::write(dos::kStdout, text.data(), static_cast<uint32_t>(text.size()));
  if (!written.ok()) stop(written.error, kAtScreenWrite);
  // DOS reports a full disk as a successful write of fewer bytes, with no error code, so the short
  // count is given one here.
  if (written.value < text.size()) stop(dos::kRuntimeWriteError, kAtScreenWrite);
}

// A failure that shows up only at the flush is reported with the same location as a failed write.
void showScreens() {
  if (uint16_t error = con::flush()) stop(error, kAtScreenWrite);
}

// Flushes before leaving, so that a late output error goes to stop instead of ending in exit code
// 0. main relies on this not returning: after the usage screen it would otherwise go on into a run
// without an argument.
void endRun() {
  showScreens();
  dos::exit(0);
}

namespace {

// `count` must not be negative, as the cast would turn it into an enormous length.
std::string bells(int count) { return std::string(static_cast<size_t>(count), kBell); }

// Top, the banner line, a divider, the body lines and the bottom.
std::string bannerBox(BoxSize box, std::string_view banner, std::initializer_list<std::string_view> body) {
  std::string text = boxTop(box) + boxText(box, banner) + boxDivider(box);
  // The views are only read while the box is being built, so callers may pass temporary strings
  // that live until the end of the call.
  for (std::string_view line : body) text += boxText(box, line);
  return text + boxBottom(box);
}

// The banner of the small boxes: "◄ ◄ ◄ ◄   S e n t r a x G u a r d   ► ► ► ►".
std::string smallBanner() {
  return blanks(7) + spacedMarks(kMarkLeft, 4) + blanks(8) + "S e n t r a x G u a r d" + blanks(7) +
         spacedMarks(kMarkRight, 4);
}

// The boxes that carry the small banner and one line; each ends with a beep.
std::string smallBox(std::string_view line) { return bannerBox(kBoxS, smallBanner(), {line}) + kBell; }

// The screens that end the run early: cleared, the "P R O G R A M ..."
// banner, one message line, three beeps.
void AbortScreen(BoxSize box, bool emptyLine, std::string_view banner, std::string_view message) {
  // This only draws; it does not end the program. The callers leave through their flags and
  // returns, which lets a check run still reach its attribute restore.
  con::clearScreen();
  std::string text = emptyLine ? std::string(kLineEnd) : std::string();
  writeText(text + bannerBox(box, banner, {message}) + bells(3) + std::string(kLineEnd));
}

const std::string kAborted3 = "P R O G R A M   A B O R T E D";  // three blanks between the words
const std::string kAborted2 = "P R O G R A M  A B O R T E D";   // two blanks

// The result owns its text. Where it is passed on as a string_view, it has to be used within the
// same full expression, as the callers here do.
std::string withDrive(std::string_view before, char drive, std::string_view after) {
  return std::string(before) + drive + std::string(after);
}

}  // namespace

// Shown when the command line holds no argument. There is no flush or key wait here because main
// calls endRun straight afterwards.
void UsageScreen() {
  con::clearScreen();
  std::string banner = blanks(9) + std::string(5, kMarkRight) + blanks(8) + "S e n t r a x G u a r d - U S A G E" +
                       blanks(6) + std::string(5, kMarkLeft);
  writeText(std::string(kLineEnd) +
            bannerBox(kBoxW, banner,
                      {
                          " FORMAT: SENTRAX <Drive> where drive is the drive letter  { A | B | C | D }",
                          "                         of the drive where antivirus protection is required",
                          "                         on MS-DOS system files.",
                          " ACTION: SENTRAX will check its target files. If the SENTRAX.OFI file exists",
                          "                 in the root directory of the given drive,  a report will be",
                          "                 given. Otherwise the file will be created.",
                          "",
                          " FORMAT: SENTRAX <0>",
                          " ACTION: SENTRAX will change the ATTRIBUTE byte of all it`s target files to",
                          "                 NORM regardless of their previous setting.",
                      }) +
            kBell + std::string(kLineEnd));
}

// `drive` is whatever was typed, in upper case, and need not be a letter: an empty answer at the
// ATTR prompt arrives as a carriage return.
void DriveNotSupportedScreen(char drive) {
  AbortScreen(kBoxW, true, blanks(24) + kAborted3,
              withDrive("     DRIVE ", drive, ": is NOT SUPPORTED ! Supported drives are { A | B | C | D }.     "));
}

void InsertDisketteScreen(char drive) {
  con::clearScreen();
  writeText(smallBox(withDrive(" Please insert diskette in DRIVE ", drive, ": and press any key to continue. ")));
  // The prompt must be visible before the wait. The key's value is ignored, so every key goes on
  // to the first access to the diskette.
  showScreens();
  con::readKey();
  con::clearScreen();
}

// Reached only when all the targets are missing. With one of the five present the run continues.
void TargetsMissingScreen(char drive) {
  AbortScreen(kBoxN, false, blanks(23) + kAborted3,
              withDrive("       Root directory of DRIVE ", drive, ": does NOT contain the target files.       "));
}

// Comes up when neither target i (counted from 1) nor the data file is found. Each such target
// shows its own screen and waits for its own key, so two missing files take two key presses.
void InstallMissingFileScreen(char drive, int i) {
  con::clearScreen();
  std::string banner = blanks(5) + std::string(3, kMarkRight) + blanks(4) +
                       "FILE NOT FOUND ERROR, AT INSTALLATION OF SentraxGuard" + blanks(4) + std::string(3, kMarkLeft);
  writeText("W A R N I N G : CANNOT OPEN file " + targetPath(drive, i) + ". FILE DOES NOT EXIST !" +
            std::string(kLineEnd) + kBell + std::string(kLineEnd) +
            bannerBox(kBoxV, banner,
                      {
                          " Values for SIZE, DATE/TIME and CHECKSUM for this file, are set to 0 in the",
                          " SENTRAX.OFI file. The performance of the program is not affected by this !",
                          " Whenever this file is created,  SENTRAX.OFI will be  updated at the user`s",
                          " request.",
                          "                         PRESS ANY KEY TO CONTINUE",
                      }) +
            bells(3) + std::string(kLineEnd));
  showScreens();
  con::readKey();
  con::clearScreen();
}

// Neither clears nor waits, so the lines of several missing targets stay on the screen above the
// comparison's result.
void MissingFileLine(char drive, int i) {
  writeText("FILE NOT FOUND : " + targetPath(drive, i) + ". FILE DOES NOT EXIST !" + std::string(kLineEnd) + kBell);
}

// Also stands for other failures: a check run shows it for any failure to open a target except
// "file not found", and an ATTR run when an attribute could not be set.
void NoDiskScreen(char drive) {
  AbortScreen(kBoxV, true, blanks(24) + kAborted2,
              withDrive("            WRITE PROTECTED DISK OR NO DISK PRESENT IN DRIVE ", drive, ":             "));
}

// Shown when a record cannot be read in full. Of a 25-byte file, for example, two 10-byte records
// are read and the third comes up short. Clearing the screen also removes change lines already
// written for the earlier records. The file itself is left for the user to erase.
void CorruptDataFileScreen() {
  AbortScreen(kBoxV, true, blanks(24) + kAborted2,
              "     CORRUPTED SENTRAX.OFI DATA FILE ! Erase SENTRAX.OFI and run again.");
}

void NoSpaceScreen(char drive) {
  con::clearScreen();
  // The number is written as it is, so the right frame lines up with the box
  // only for a two-digit number.
  std::string message(1, ' ');
  // Asks the drive again instead of taking the caller's figure. createDataFile comes here at 60
  // bytes or fewer, which includes the -1 that freeBytes returns when the query fails.
  message += std::to_string(freeBytes(drive));
  message += " bytes left on DRIVE ";
  message += drive;
  message += ":. NOT ENOUGH SPACE TO CREATE SENTRAX.OFI DATA FILE ";
  // Put together by hand because bannerBox sends its body lines through boxText, while this
  // message needs boxTextAsIs.
  writeText(std::string(kLineEnd) + boxTop(kBoxW) + boxText(kBoxW, blanks(23) + kAborted3) + boxDivider(kBoxW) +
            boxTextAsIs(kBoxW, message) + boxBottom(kBoxW) + bells(3) + std::string(kLineEnd));
}

// Called after writeDataFile has returned, when the new file is already in its place.
void CreatedBox() { writeText(smallBox("                 SENTRAX.OFI  data  file  CREATED !")); }

// Written while the comparison is still reading, one call for each record that differs.
void ChangeReportLine(const Differences& differences, char drive, int i) {
  writeText(changeReportText(differences, drive, i));
}

// Does not clear first, because its text refers to the change lines above it. The key is returned
// as pressed; the caller puts it in upper case, and anything but Y leaves the data file as it was,
// so unchanged differences are reported again next time.
uint8_t ChangeAlertScreen() {
  std::string banner = " WARNING  " + std::string(3, kMarkRight) +
                       "  P O S S I B L E   V I R U S   D E T E C T I O N  " + std::string(3, kMarkLeft) + "  WARNING";
  writeText(std::string(kLineEnd) +
            bannerBox(kBoxW, banner,
                      {
                          "SentraxGuard has determined that a change has been made in the file(s) above!",
                          "",
                          "         IF YOU DID NOT CHANGE THOSE FILES,  IMMEDIATELY REBOOT YOUR",
                          "                       SYSTEM WITH A KNOWN  SAFE DISK!",
                          "",
                          "    Insert a DOS disk in DRIVE A: and press <Ctrl> <Alt> <Del>! If the files",
                          " IO.SYS or  MSDOS.COM are listed,  execute the MS-DOS command <SYS>.  If the",
                          " file COMMAND.COM is listed, copy the COMMAND.COM file from your  BOOT  disk",
                          " If the files  CONFIG.SYS  or  AUTOEXEC.BAT  are listed, examine them to see",
                          " what changed.  These commands must be executed AFTER you boot from DRIVE A:",
                          " with a known safe disk !",
                          "    If you made any changes to the listed file(s) and you want to update the",
                          " SENTRAX.OFI data file, press <Y> or press <N> to abort save.",
                          "",
                          "                 DO YOU WANT TO SAVE THE NEW VALUES (Y/N) ?",
                      }) +
            bells(3));
  showScreens();
  // Read before the screen is cleared, so the question and the file list stay visible until the
  // user answers.
  uint8_t key = con::readKey();
  con::clearScreen();
  return key;
}

void UpdatedBox() { writeText(smallBox("                 SENTRAX.OFI  data  file  UPDATED !")); }

// A target missing both at the last save and now has zeros on both sides and does not count as a
// change.
void UnchangedBox() { writeText(smallBox("   Existing files are unchanged since the last time SENTRAX ran.")); }

// Ends without a line end so that the answer is typed right behind "ENTER  DRIVE: ". The flush and
// the reading of the line are left to promptAttrDrive.
void AttrPromptScreen() {
  con::clearScreen();
  std::string banner = blanks(8) + spacedMarks(kMarkLeft, 5) + blanks(9) + "S e n t r a x G u a r d" + blanks(8) +
                       spacedMarks(kMarkRight, 5);
  writeText(bannerBox(kBoxA, banner, {" ATTR sub-program invoked. All target files ATTR byte will be set to NORM"}) +
            kBell + std::string(kLineEnd) + blanks(33) + "ENTER  DRIVE: ");
}

// Shown only when the attribute call succeeded or found no file for every target. The check run it
// points to ends by setting the fixed values in restoreAttribute.
void AttrDoneScreen(char drive) {
  con::clearScreen();
  std::string banner = blanks(7) + spacedMarks(kMarkLeft, 5) + blanks(10) + "S e n t r a x G u a r d" + blanks(9) +
                       spacedMarks(kMarkRight, 5);
  // The strings made by withDrive live until this whole statement ends, which keeps the views in
  // the list valid while the box is built.
  writeText(
      std::string(kLineEnd) +
      bannerBox(
          kBoxW, banner,
          {
              withDrive("  ALL TARGET FILES ATTRIBUTE BYTE IN DRIVE ", drive, ": HAVE BEEN SET TO NORM. Execute "),
              withDrive("               SENTRAX ", drive, ": to restore previous ATTR settings.                 "),
          }) +
      kBell + std::string(kLineEnd));
}

}  // namespace sentrax
