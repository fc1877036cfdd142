// Fetches an update from a release feed with the Brisvane application library, in C#.
//
// Usage: mono FeedExample.exe FEED_URL APP_ROOT OTHER_APP_ROOT
//
// Checks the feed for APP_ROOT, expects it to offer 2.0.0, starts a download that its progress
// callback cancels at once, downloads the package for good and expects it to wait in APP_ROOT's
// inbox. Then OTHER_APP_ROOT, an installation that fetches with its own HTTP stack, checks the
// feed and takes that package and its signature with AcceptDownload; it must wait there too. Prints one line a step;
// exits 1 on the first surprise.
using System;
using System.Collections.Generic;
using System.IO;
using Brisvane;

static class FeedExample
{
    sealed class Surprise : Exception
    {
        public Surprise(string message) : base(message) { }
    }

    static void ExpectWaiting(string appRoot, Waiting expected)
    {
        Waiting waiting = BrisvaneApp.UpdateWaiting(appRoot);
        if (waiting != expected)
        {
            throw new Surprise(string.Format("{0}: UpdateWaiting is {1}, expected {2}", appRoot, waiting, expected));
        }
    }

    static void Run(string feedUrl, string appRoot, string otherRoot)
    {
        Offer offer = BrisvaneApp.CheckFeed(appRoot, feedUrl);
        if (offer.Version != "2.0.0" || offer.BuildId != 200 || offer.IsDelta || !offer.FeedSigned ||
            offer.SignatureUrl == null || offer.Sha256.Length != 64 || offer.Size == 0)
        {
            throw new Surprise(string.Format("unexpected offer {0} build {1} delta {2} signed {3} of {4} bytes",
                                             offer.Version, offer.BuildId, offer.IsDelta, offer.FeedSigned,
                                             offer.Size));
        }
        Console.WriteLine("feed example (csharp): the feed offers {0} ({1} bytes)", offer.Version, offer.Size);

        try
        {
            BrisvaneApp.DownloadOffer(appRoot, offer, null, (held, size) => false);
            throw new Surprise("a download whose progress callback cancels succeeded");
        }
        catch (BrisvaneException error)
        {
            if (error.Code != BrisvaneResult.Cancelled)
            {
                throw new Surprise(string.Format("the cancelled download failed with {0}: {1}", error.Code,
                                                 error.Message));
            }
        }
        ExpectWaiting(appRoot, Waiting.Nothing);
        Console.WriteLine("feed example (csharp): a cancelled download leaves nothing waiting");

        List<ulong[]> seen = new List<ulong[]>();
        BrisvaneApp.DownloadOffer(appRoot, offer, null, (held, size) =>
        {
            seen.Add(new[] { held, size });
            return true;
        });
        ulong[] last = seen.Count > 0 ? seen[seen.Count - 1] : null;
        if (last == null || last[0] != offer.Size || seen.Exists(step => step[1] != offer.Size))
        {
            throw new Surprise(string.Format("progress ended at {0} of a package of {1} bytes",
                                             last == null ? "nothing" : last[0] + "/" + last[1], offer.Size));
        }
        ExpectWaiting(appRoot, Waiting.Package);
        Console.WriteLine("feed example (csharp): downloaded; the package waits");

        // An application with its own HTTP stack checks the feed too, and fetches what it offers.
        Offer otherOffer = BrisvaneApp.CheckFeed(otherRoot, feedUrl);
        string package = Path.Combine(appRoot, "updata", otherOffer.FileName);
        BrisvaneApp.AcceptDownload(otherRoot, otherOffer, package, package + ".minisig");
        ExpectWaiting(otherRoot, Waiting.Package);
        Console.WriteLine("feed example (csharp): a package taken with AcceptDownload waits");
    }

    static int Main(string[] args)
    {
        try
        {
            if (args.Length != 3) throw new Surprise("usage: FeedExample.exe FEED_URL APP_ROOT OTHER_APP_ROOT");
            Run(args[0], args[1], args[2]);
            return 0;
        }
        catch (Surprise surprise)
        {
            Console.Error.WriteLine("feed example (csharp): FAILED: " + surprise.Message);
        }
        catch (BrisvaneException error)
        {
            Console.Error.WriteLine("feed example (csharp): FAILED: {0}: {1}", error.Code, error.Message);
        }
        return 1;
    }
}
