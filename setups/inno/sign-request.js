// The Inno Setup compiler's sign tool in a signed release: asks the release,
// which runs outside Wine and alone holds the key, to sign a file in place
// (plugindeploy.signing.Requests), waits for its answer and ends with its
// status, 0 when the file was signed.
//
//   cscript //nologo //B sign-request.js REQUEST_FOLDER FILE [SECONDS]
//
// A request is NAME.request in the folder, holding the file's path; the
// answer is NAME.answer, the status, a space and what was done; both
// UTF-16, each written under another name first and renamed, so that
// neither side reads half a file. Wine's cscript has no WScript.Sleep:
// the wait between two looks is a ping's, run hidden, and a Unix program
// started from here could not be waited for at all.
var files = new ActiveXObject("Scripting.FileSystemObject");
var shell = new ActiveXObject("WScript.Shell");
var args = WScript.Arguments;
var UTF16 = -1, FOR_READING = 1, HIDDEN = 0, SIGNED = 0, FAILED = 1;
var seconds = args.length > 2 ? Number(args(2)) : 3600;

var name = args(0) + "\\" + String(Math.random()).substring(2) + String(new Date().getTime());
var asking = files.CreateTextFile(name + ".request-part", true, true);
asking.Write(args(1));
asking.Close();
files.MoveFile(name + ".request-part", name + ".request");

var until = new Date().getTime() + seconds * 1000;
while (!files.FileExists(name + ".answer")) {
  if (new Date().getTime() > until) {
    WScript.Echo("sign-request.js: no answer within " + seconds + " s");
    WScript.Quit(FAILED);
  }
  shell.Run("ping -n 1 127.0.0.1", HIDDEN, true);
}
var stream = files.OpenTextFile(name + ".answer", FOR_READING, false, UTF16);
var answer = stream.ReadAll();
stream.Close();
files.DeleteFile(name + ".answer");
WScript.Echo(answer.substring(answer.indexOf(" ") + 1));
WScript.Quit(answer.charAt(0) === "0" ? SIGNED : FAILED);
