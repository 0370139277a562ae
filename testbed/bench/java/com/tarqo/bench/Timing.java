package com.tarqo.bench;

import java.util.Arrays;

/** Warmed-up, repeated timing of loops; medians of the repetitions. */
final class Timing {
    /** A loop of the measured call; returns something derived from its results. */
    interface Loop {
        long run(long iterations) throws Exception;
    }

    static volatile long sink;

    private Timing() {
    }

    /** Iterations that take about the given time. */
    static long Calibrate(Loop loop, long targetNanos) throws Exception {
        long iterations = 1000;
        while (true) {
            long start = System.nanoTime();
            sink += loop.run(iterations);
            long elapsed = System.nanoTime() - start;
            if (elapsed > targetNanos / 4 || iterations > (1L << 40)) {
                return Math.max(1, (long) (iterations * (double) targetNanos / Math.max(1, elapsed)));
            }
            iterations *= 4;
        }
    }

    /** Median ns per call of each loop; rounds go over all loops in turn, so drift hits each alike. */
    static double[] MedianNanos(Loop[] loops, int rounds, long roundNanos, long warmNanos) throws Exception {
        long[] iterations = new long[loops.length];
        for (int i = 0; i < loops.length; i++) {
            long warmEnd = System.nanoTime() + warmNanos;
            while (System.nanoTime() < warmEnd) {
                sink += loops[i].run(10_000);
            }
            iterations[i] = Calibrate(loops[i], roundNanos);
        }
        double[][] samples = new double[loops.length][rounds];
        for (int r = 0; r < rounds; r++) {
            for (int i = 0; i < loops.length; i++) {
                long start = System.nanoTime();
                sink += loops[i].run(iterations[i]);
                samples[i][r] = (System.nanoTime() - start) / (double) iterations[i];
            }
        }
        double[] medians = new double[loops.length];
        for (int i = 0; i < loops.length; i++) {
            medians[i] = Median(samples[i]);
        }
        return medians;
    }

    static double Median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int n = sorted.length;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    /** One table row for the bench script: ROW, row group, label, figure, unit, note. */
    static void PrintRow(String group, String label, String figure, String unit, String note) {
        System.out.println("ROW\t" + group + "\t" + label + "\t" + figure + "\t" + unit + "\t" + note);
    }
}
