package com.tarqo.authtest;

import com.tarqo.util.UtilType2SecurityContext;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Calls System.exit while threads are inside the module, as a driver's VM does when the
 * application ends in the middle of logons. The library's destructor then runs while those
 * threads go on: the process must end at once, with status 0, and never hang or crash.
 *
 * <pre>java ExitWhileBusy THREADS SPN PACKAGE</pre>
 */
public final class ExitWhileBusy {
    private ExitWhileBusy() {
    }

    public static void main(String[] args) throws InterruptedException {
        int threads = Integer.parseInt(args[0]);
        String spn = args[1];
        int selector = Integer.parseInt(args[2]);
        AtomicLong steps = new AtomicLong();
        CountDownLatch running = new CountDownLatch(threads);
        for (int i = 0; i < threads; i++) {
            Thread worker = new Thread(() -> {
                running.countDown();
                while (true) {
                    long handle = UtilType2SecurityContext.nativeCreate();
                    try {
                        UtilType2SecurityContext.nativeInitialize2(handle, spn, selector);
                        UtilType2SecurityContext.nativeGetSecurityToken(handle, null);
                        steps.incrementAndGet();
                    } catch (Exception e) {
                        // Once the binding is released at exit the provider calls fail: expected.
                    } finally {
                        try {
                            UtilType2SecurityContext.nativeCleanup(handle);
                        } catch (Exception e) {
                            // as above
                        }
                    }
                }
            });
            worker.setDaemon(false);
            worker.start();
        }
        running.await();
        while (steps.get() < 20L * threads) {
            Thread.sleep(5);
        }
        System.out.println("EXIT-WHILE-BUSY steps=" + steps.get());
        System.out.flush();
        System.exit(0);
    }
}
