// A minimal application that lets the Brisvane update agent update it, in C#. It behaves as
// the C example of docs/integration.md: its start-up is one check, that its data file
// data/app.dat can be opened; a new version whose start fails that check refuses its start,
// and the agent puts the previous version back.
using System;
using System.IO;
using Brisvane;

static class ExampleApp
{
    // Null when the application works, else the reason.
    static string StartApplication(string appRoot)
    {
        try
        {
            using (File.OpenRead(Path.Combine(appRoot, "data", "app.dat"))) return null;
        }
        catch (IOException)
        {
            return "cannot open data/app.dat";
        }
    }

    static void ShowLastUpdate()
    {
        try
        {
            LastResult last = BrisvaneApp.ReadLastResult();
            Console.WriteLine("last update: {0} {1}: {2}", last.Status, last.Version ?? "-", last.Message);
            Outcome outcome = BrisvaneApp.ReadLastOutcome();
            Console.WriteLine("outcome: {0}: {1}", outcome.ReasonName, outcome.Detail);
        }
        catch (BrisvaneException)
        {
        }
    }

    static int Main(string[] args)
    {
        // Under Mono the running program is the runtime: the app root is that of this assembly.
        string appRoot = BrisvaneApp.AppRootOf(typeof(ExampleApp).Assembly.Location);

        if (BrisvaneApp.ConfirmationPending())
        {
            string problem = StartApplication(appRoot);
            if (problem != null)
            {
                BrisvaneApp.ReportFailed(problem);
                return 1;
            }
            BrisvaneApp.ReportHealthy();
            Console.WriteLine("running the new version");
            ShowLastUpdate();
            return 0;
        }

        bool skipUpdate = args.Length > 0 && args[0] == "--skip-update-once";
        if (!skipUpdate && BrisvaneApp.UpdateWaiting(appRoot) != Waiting.Nothing)
        {
            try
            {
                // The launcher the agent starts again should the marker be unreadable then.
                uint pid = BrisvaneApp.StartAgent(appRoot, BrisvaneApp.ReadAppMarker(appRoot).LauncherExe);
                Console.WriteLine("started the update agent (pid {0}); exiting", pid);
                return 0;
            }
            catch (BrisvaneException error)
            {
                Console.Error.WriteLine("cannot start the update agent: {0}", error.Message);
            }
        }

        string failure = StartApplication(appRoot);
        if (failure != null)
        {
            Console.Error.WriteLine(failure);
            return 1;
        }
        Console.WriteLine("running");
        ShowLastUpdate();
        return 0;
    }
}
