// The application library of the Brisvane update agent for C#: P/Invoke declarations of
// brisvane_app.h and small safe wrappers. Texts are UTF-8 on the library's side; failures
// throw BrisvaneException with the library's code and English message.
//
// The library is "brisvane-app": brisvane-app.dll on Windows, libbrisvane-app.so beside the
// program (or on the loader's path) on Linux.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Brisvane
{
    public enum BrisvaneResult
    {
        Ok = 0,
        NotFound = 1,
        Malformed = 2,
        SystemError = 3,
        InvalidArgument = 4,
        NotUnderUpdate = 5,
        NoUpdate = 6,
        NetworkError = 7,
        Refused = 8,
        FeedExpired = 9,
        FeedRolledBack = 10,
        Cancelled = 11,
    }

    public enum Waiting
    {
        Nothing = 0,
        Package = 1,
        InterruptedUpdate = 2,
    }

    // The outcome's reason: numbers fixed for good, as in brisvane_app.h.
    public enum Reason
    {
        Unknown = 0,
        InProgress = 1,
        Success = 2,
        HandingOff = 3,
        AppRootUnusable = 4,
        NoPackage = 5,
        PackageRefused = 6,
        SignatureRefused = 7,
        FullPackageNeeded = 8,
        PackageBusy = 9,
        DiskFull = 10,
        WorkspaceFailed = 11,
        LockFailed = 12,
        FolderNotWritable = 13,
        JournalFailed = 14,
        BackupFailed = 15,
        HandoffFailed = 16,
        RolledBackApplyFailed = 17,
        FileHeld = 18,
        RolledBackStartFailed = 19,
        RolledBackNewVersionFailed = 20,
        RolledBackNewVersionExited = 21,
        RolledBackNotConfirmed = 22,
        RestoreFailed = 23,
        InterruptedUndone = 24,
        InterruptedUndoneAddedFilesKept = 25,
        InterruptedCannotRestore = 26,
        InterruptedRestoreFailed = 27,
        InternalError = 28,
    }

    public class BrisvaneException : Exception
    {
        public BrisvaneResult Code { get; private set; }

        public BrisvaneException(BrisvaneResult code, string message) : base(message)
        {
            Code = code;
        }
    }

    public sealed class LastResult
    {
        public string TransactionId, Status, Message, Version, PackagePath;
        public uint Progress;
        public ulong UpdatedAt;
    }

    public sealed class Outcome
    {
        public Reason Reason;
        public string ReasonName, TransactionId, Status, Detail, Message;
    }

    public sealed class InstalledBuild
    {
        public string Version, CreatedAt;
        public ulong? BuildId;
        public ulong UpdatedAtMillis;
    }

    public sealed class AppMarker
    {
        public string Product, Channel, Arch, Version, EntryExe, LauncherExe, UpdaterExe;
    }

    // How the feed and packages are fetched (brisvane_fetch_options); zero and null are the
    // library's defaults.
    public sealed class FetchOptions
    {
        public string CaBundle;
        public bool AllowPlainHttp, BypassRollout;
        public uint ConnectTimeoutSeconds, LowSpeedBytesPerSecond, LowSpeedSeconds;
    }

    // What the release feed offers this installation (brisvane_offer).
    public sealed class Offer
    {
        public string Version, Notes, PackageUrl, FileName, Sha256, SignatureUrl;
        public ulong? BuildId;
        public ulong PublishedAt, Size, FeedSequence;
        public uint RolloutPercent;
        public bool IsDelta, FeedSigned;
    }

    public static class BrisvaneApp
    {
        const string Library = "brisvane-app";
        const int MessageSize = 1024;

        [StructLayout(LayoutKind.Sequential)]
        struct NativeError
        {
            public int Code;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = MessageSize)]
            public byte[] Message;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct NativeLastResult
        {
            public IntPtr TransactionId, Status, Message, Version, PackagePath;
            public uint Progress;
            public ulong UpdatedAt;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct NativeOutcome
        {
            public int Reason;
            public IntPtr TransactionId, Status, Detail, Message;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct NativeInstalledBuild
        {
            public IntPtr Version;
            public int HasBuildId;
            public ulong BuildId;
            public IntPtr CreatedAt;
            public ulong UpdatedAtMillis;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct NativeAppMarker
        {
            public IntPtr Product, Channel, Arch, Version, EntryExe, LauncherExe, UpdaterExe;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct NativeFetchOptions
        {
            public IntPtr CaBundle;
            public int AllowPlainHttp, BypassRollout;
            public uint ConnectTimeoutSeconds, LowSpeedBytesPerSecond, LowSpeedSeconds;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct NativeOffer
        {
            public IntPtr Version;
            public int HasBuildId;
            public ulong BuildId;
            public IntPtr Notes;
            public ulong PublishedAt;
            public uint RolloutPercent;
            public int IsDelta;
            public IntPtr PackageUrl, FileName;
            public ulong Size;
            public IntPtr Sha256, SignatureUrl;
            public ulong FeedSequence;
            public int FeedSigned;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        delegate int NativeProgress(ulong held, ulong size, IntPtr context);

        [DllImport(Library)]
        static extern int brisvane_check_feed(byte[] appRoot, byte[] feedUrl, ref NativeFetchOptions options,
                                              ref NativeOffer offer, ref NativeError error);
        [DllImport(Library)] static extern void brisvane_offer_free(ref NativeOffer offer);
        [DllImport(Library)]
        static extern int brisvane_download_offer(byte[] appRoot, ref NativeOffer offer, ref NativeFetchOptions options,
                                                  NativeProgress progress, IntPtr context, ref NativeError error);
        [DllImport(Library)]
        static extern int brisvane_accept_download(byte[] appRoot, ref NativeOffer offer, byte[] file,
                                                   byte[] signatureFile, ref NativeError error);
        [DllImport(Library)] static extern int brisvane_update_waiting(byte[] appRoot, out int waiting, ref NativeError error);
        [DllImport(Library)] static extern int brisvane_start_agent(byte[] appRoot, byte[] launcherFileName, out uint agentPid, ref NativeError error);
        [DllImport(Library)] static extern int brisvane_confirmation_pending(out int pending, IntPtr error);
        [DllImport(Library)] static extern int brisvane_report_healthy(byte[] version, ref NativeError error);
        [DllImport(Library)] static extern int brisvane_report_failed(byte[] message, ref NativeError error);
        [DllImport(Library)] static extern int brisvane_read_last_result(ref NativeLastResult result, ref NativeError error);
        [DllImport(Library)] static extern void brisvane_last_result_free(ref NativeLastResult result);
        [DllImport(Library)] static extern int brisvane_read_last_outcome(ref NativeOutcome outcome, ref NativeError error);
        [DllImport(Library)] static extern void brisvane_outcome_free(ref NativeOutcome outcome);
        [DllImport(Library)] static extern IntPtr brisvane_reason_name(int reason);
        [DllImport(Library)] static extern int brisvane_read_installed_build(ref NativeInstalledBuild build, ref NativeError error);
        [DllImport(Library)] static extern void brisvane_installed_build_free(ref NativeInstalledBuild build);
        [DllImport(Library)] static extern int brisvane_read_app_marker(byte[] appRoot, ref NativeAppMarker marker, ref NativeError error);
        [DllImport(Library)] static extern void brisvane_app_marker_free(ref NativeAppMarker marker);
        [DllImport(Library)] static extern int brisvane_find_app_root(out IntPtr appRoot, ref NativeError error);
        [DllImport(Library)] static extern int brisvane_app_root_of(byte[] program, out IntPtr appRoot, ref NativeError error);
        [DllImport(Library)] static extern void brisvane_text_free(IntPtr text);

        // A NUL-terminated UTF-8 copy of `text`; null stays null.
        static byte[] Utf8(string text)
        {
            if (text == null) return null;
            byte[] bytes = Encoding.UTF8.GetBytes(text);
            Array.Resize(ref bytes, bytes.Length + 1);
            return bytes;
        }

        static string Text(IntPtr pointer)
        {
            if (pointer == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(pointer, length) != 0) length++;
            byte[] bytes = new byte[length];
            Marshal.Copy(pointer, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        static NativeError NewError()
        {
            return new NativeError { Message = new byte[MessageSize] };
        }

        static void Check(int code, NativeError error)
        {
            if (code == 0) return;
            int length = Array.IndexOf(error.Message, (byte)0);
            string message = Encoding.UTF8.GetString(error.Message, 0, length < 0 ? error.Message.Length : length);
            throw new BrisvaneException((BrisvaneResult)code, message);
        }

        public static Waiting UpdateWaiting(string appRoot)
        {
            NativeError error = NewError();
            int waiting;
            Check(brisvane_update_waiting(Utf8(appRoot), out waiting, ref error), error);
            return (Waiting)waiting;
        }

        // Starts the agent and returns its process id; the application must then exit promptly.
        public static uint StartAgent(string appRoot, string launcherFileName = null)
        {
            NativeError error = NewError();
            uint pid;
            Check(brisvane_start_agent(Utf8(appRoot), Utf8(launcherFileName), out pid, ref error), error);
            return pid;
        }

        public static bool ConfirmationPending()
        {
            int pending;
            brisvane_confirmation_pending(out pending, IntPtr.Zero);
            return pending != 0;
        }

        public static void ReportHealthy(string version = null)
        {
            NativeError error = NewError();
            Check(brisvane_report_healthy(Utf8(version), ref error), error);
        }

        public static void ReportFailed(string message = null)
        {
            NativeError error = NewError();
            Check(brisvane_report_failed(Utf8(message), ref error), error);
        }

        public static LastResult ReadLastResult()
        {
            NativeError error = NewError();
            NativeLastResult record = new NativeLastResult();
            try
            {
                Check(brisvane_read_last_result(ref record, ref error), error);
                return new LastResult
                {
                    TransactionId = Text(record.TransactionId), Status = Text(record.Status),
                    Message = Text(record.Message), Version = Text(record.Version),
                    PackagePath = Text(record.PackagePath), Progress = record.Progress, UpdatedAt = record.UpdatedAt,
                };
            }
            finally
            {
                brisvane_last_result_free(ref record);
            }
        }

        public static string ReasonName(Reason reason)
        {
            return Text(brisvane_reason_name((int)reason));
        }

        public static Outcome ReadLastOutcome()
        {
            NativeError error = NewError();
            NativeOutcome record = new NativeOutcome();
            try
            {
                Check(brisvane_read_last_outcome(ref record, ref error), error);
                return new Outcome
                {
                    Reason = (Reason)record.Reason, ReasonName = ReasonName((Reason)record.Reason),
                    TransactionId = Text(record.TransactionId), Status = Text(record.Status),
                    Detail = Text(record.Detail), Message = Text(record.Message),
                };
            }
            finally
            {
                brisvane_outcome_free(ref record);
            }
        }

        public static InstalledBuild ReadInstalledBuild()
        {
            NativeError error = NewError();
            NativeInstalledBuild record = new NativeInstalledBuild();
            try
            {
                Check(brisvane_read_installed_build(ref record, ref error), error);
                return new InstalledBuild
                {
                    Version = Text(record.Version), CreatedAt = Text(record.CreatedAt),
                    BuildId = record.HasBuildId != 0 ? (ulong?)record.BuildId : null,
                    UpdatedAtMillis = record.UpdatedAtMillis,
                };
            }
            finally
            {
                brisvane_installed_build_free(ref record);
            }
        }

        public static AppMarker ReadAppMarker(string appRoot)
        {
            NativeError error = NewError();
            NativeAppMarker record = new NativeAppMarker();
            try
            {
                Check(brisvane_read_app_marker(Utf8(appRoot), ref record, ref error), error);
                return new AppMarker
                {
                    Product = Text(record.Product), Channel = Text(record.Channel), Arch = Text(record.Arch),
                    Version = Text(record.Version), EntryExe = Text(record.EntryExe),
                    LauncherExe = Text(record.LauncherExe), UpdaterExe = Text(record.UpdaterExe),
                };
            }
            finally
            {
                brisvane_app_marker_free(ref record);
            }
        }

        static string OwnedText(int code, IntPtr text, NativeError error)
        {
            try
            {
                Check(code, error);
                return Text(text);
            }
            finally
            {
                brisvane_text_free(text);
            }
        }

        // The app root of the running program; under Mono that program is the runtime, so an
        // assembly asks AppRootOf(its own location) instead.
        public static string FindAppRoot()
        {
            NativeError error = NewError();
            IntPtr root;
            int code = brisvane_find_app_root(out root, ref error);
            return OwnedText(code, root, error);
        }

        public static string AppRootOf(string program)
        {
            NativeError error = NewError();
            IntPtr root;
            int code = brisvane_app_root_of(Utf8(program), out root, ref error);
            return OwnedText(code, root, error);
        }

        // Texts copied into unmanaged memory for one call and freed together afterwards.
        sealed class NativeTexts : IDisposable
        {
            readonly System.Collections.Generic.List<IntPtr> held = new System.Collections.Generic.List<IntPtr>();

            public IntPtr Add(string text)
            {
                byte[] bytes = Utf8(text);
                if (bytes == null) return IntPtr.Zero;
                IntPtr pointer = Marshal.AllocHGlobal(bytes.Length);
                held.Add(pointer);
                Marshal.Copy(bytes, 0, pointer, bytes.Length);
                return pointer;
            }

            public void Dispose()
            {
                foreach (IntPtr pointer in held) Marshal.FreeHGlobal(pointer);
                held.Clear();
            }
        }

        // A zeroed struct when options is null: the library's defaults.
        static NativeFetchOptions NativeOptions(FetchOptions options, NativeTexts texts)
        {
            NativeFetchOptions native = new NativeFetchOptions();
            if (options == null) return native;
            native.CaBundle = texts.Add(options.CaBundle);
            native.AllowPlainHttp = options.AllowPlainHttp ? 1 : 0;
            native.BypassRollout = options.BypassRollout ? 1 : 0;
            native.ConnectTimeoutSeconds = options.ConnectTimeoutSeconds;
            native.LowSpeedBytesPerSecond = options.LowSpeedBytesPerSecond;
            native.LowSpeedSeconds = options.LowSpeedSeconds;
            return native;
        }

        static NativeOffer NativeOfferOf(Offer offer, NativeTexts texts)
        {
            if (offer == null) throw new ArgumentNullException("offer");
            return new NativeOffer
            {
                Version = texts.Add(offer.Version), HasBuildId = offer.BuildId.HasValue ? 1 : 0,
                BuildId = offer.BuildId.GetValueOrDefault(), Notes = texts.Add(offer.Notes),
                PublishedAt = offer.PublishedAt, RolloutPercent = offer.RolloutPercent, IsDelta = offer.IsDelta ? 1 : 0,
                PackageUrl = texts.Add(offer.PackageUrl), FileName = texts.Add(offer.FileName), Size = offer.Size,
                Sha256 = texts.Add(offer.Sha256), SignatureUrl = texts.Add(offer.SignatureUrl),
                FeedSequence = offer.FeedSequence, FeedSigned = offer.FeedSigned ? 1 : 0,
            };
        }

        // What the release feed at feedUrl offers the application in appRoot; throws with
        // BrisvaneResult.NoUpdate when nothing newer is offered.
        public static Offer CheckFeed(string appRoot, string feedUrl, FetchOptions options = null)
        {
            NativeError error = NewError();
            NativeOffer record = new NativeOffer();
            using (NativeTexts texts = new NativeTexts())
            {
                NativeFetchOptions native = NativeOptions(options, texts);
                try
                {
                    Check(brisvane_check_feed(Utf8(appRoot), Utf8(feedUrl), ref native, ref record, ref error), error);
                    return new Offer
                    {
                        Version = Text(record.Version),
                        BuildId = record.HasBuildId != 0 ? (ulong?)record.BuildId : null,
                        Notes = Text(record.Notes), PublishedAt = record.PublishedAt,
                        RolloutPercent = record.RolloutPercent, IsDelta = record.IsDelta != 0,
                        PackageUrl = Text(record.PackageUrl), FileName = Text(record.FileName), Size = record.Size,
                        Sha256 = Text(record.Sha256), SignatureUrl = Text(record.SignatureUrl),
                        FeedSequence = record.FeedSequence, FeedSigned = record.FeedSigned != 0,
                    };
                }
                finally
                {
                    brisvane_offer_free(ref record);
                }
            }
        }

        // Downloads the offered package into appRoot/updata, resuming a partial one, proven before
        // it takes its name. progress(held, size) is called as bytes arrive; false cancels
        // (BrisvaneResult.Cancelled; the partial file stays). An exception it throws cancels the
        // download too and is thrown again here.
        public static void DownloadOffer(string appRoot, Offer offer, FetchOptions options = null,
                                         Func<ulong, ulong, bool> progress = null)
        {
            NativeError error = NewError();
            Exception thrown = null;
            NativeProgress callback = null;
            if (progress != null)
            {
                callback = (held, size, context) =>
                {
                    if (thrown != null) return 1;
                    try
                    {
                        return progress(held, size) ? 0 : 1;
                    }
                    catch (Exception problem)
                    {
                        thrown = problem;
                        return 1;
                    }
                };
            }
            int code;
            using (NativeTexts texts = new NativeTexts())
            {
                NativeOffer native = NativeOfferOf(offer, texts);
                NativeFetchOptions nativeOptions = NativeOptions(options, texts);
                code = brisvane_download_offer(Utf8(appRoot), ref native, ref nativeOptions, callback, IntPtr.Zero,
                                               ref error);
            }
            // The library calls the delegate only during the call; until then the collector keeps it.
            GC.KeepAlive(callback);
            if (thrown != null)
            {
                System.Runtime.ExceptionServices.ExceptionDispatchInfo.Capture(thrown).Throw();
            }
            Check(code, error);
        }

        // Proves and places file, the package of offer that the application downloaded itself, with
        // signatureFile, its .minisig, where the app root trusts keys.
        public static void AcceptDownload(string appRoot, Offer offer, string file, string signatureFile = null)
        {
            NativeError error = NewError();
            int code;
            using (NativeTexts texts = new NativeTexts())
            {
                NativeOffer native = NativeOfferOf(offer, texts);
                code = brisvane_accept_download(Utf8(appRoot), ref native, Utf8(file), Utf8(signatureFile), ref error);
            }
            Check(code, error);
        }
    }
}
