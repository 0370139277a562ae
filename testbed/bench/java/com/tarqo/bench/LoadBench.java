package com.tarqo.bench;

import java.util.Locale;

/**
 * One load of the module, timed, in a VM of its own (a library loads once per VM and loader):
 * "raw" is System.loadLibrary("TQJDBCAuth03") from this class, the floor; "class" initialises
 * UtilType2SecurityContext, whose loader finds the module as its settings say (java.library.path,
 * or the jar's copy through the cache). Prints "LOAD<TAB>milliseconds<TAB>what was loaded".
 */
public final class LoadBench {
    private LoadBench() {
    }

    public static void main(String[] args) throws Exception {
        String what;
        long start = System.nanoTime();
        if (args.length > 0 && args[0].equals("raw")) {
            System.loadLibrary("TQJDBCAuth03");
            what = "System.loadLibrary";
        } else {
            Class.forName("com.tarqo.util.UtilType2SecurityContext");
            what = System.getProperty("tq.jdbcauth.native.loaded");
        }
        long elapsed = System.nanoTime() - start;
        System.out.println(String.format(Locale.ROOT, "LOAD\t%.3f\t%s", elapsed / 1e6, what));
    }
}
