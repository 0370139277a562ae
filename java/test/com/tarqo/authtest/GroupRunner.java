package com.tarqo.authtest;

import org.junit.runner.Description;
import org.junit.runner.JUnitCore;
import org.junit.runner.Result;
import org.junit.runner.notification.Failure;
import org.junit.runner.notification.RunListener;

import java.util.ArrayList;
import java.util.List;

/**
 * Runs the named JUnit classes in this VM and ends with one line the test script adds up:
 * "GROUP <name>: N passed, N failed, N skipped". Every skipped test (an assumption that did
 * not hold, an ignored test) is named on a line "  SKIP <test>: <why>"; the script counts it
 * as a failure unless the README says why it may skip.
 */
public final class GroupRunner {
    private GroupRunner() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: GroupRunner GROUP CLASS...");
            System.exit(2);
        }
        List<Class<?>> classes = new ArrayList<>();
        for (int i = 1; i < args.length; i++) {
            classes.add(Class.forName(args[i]));
        }
        JUnitCore core = new JUnitCore();
        core.addListener(new RunListener() {
            @Override
            public void testStarted(Description description) {
                System.out.println("  run  " + description.getDisplayName());
            }

            @Override
            public void testFailure(Failure failure) {
                System.out.println("  FAIL " + failure.getDescription().getDisplayName() + ": " + failure.getMessage());
                System.out.println(failure.getTrace());
            }

            @Override
            public void testAssumptionFailure(Failure failure) {
                System.out.println("  SKIP " + failure.getDescription().getDisplayName() + ": " + failure.getMessage());
            }

            @Override
            public void testIgnored(Description description) {
                System.out.println("  SKIP " + description.getDisplayName() + ": ignored");
            }
        });
        Result result = core.run(classes.toArray(new Class<?>[0]));
        int failed = result.getFailureCount();
        int skipped = result.getIgnoreCount() + result.getAssumptionFailureCount();
        int passed = result.getRunCount() - failed - result.getAssumptionFailureCount();
        System.out.println("GROUP " + args[0] + ": " + passed + " passed, " + failed + " failed, " + skipped + " skipped");
        System.out.flush();
        System.exit(failed == 0 ? 0 : 1);
    }
}
