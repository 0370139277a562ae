package com.tarqo.authtest;

import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/**
 * The web application that the redeploy test deploys over and over: each GET logs alice in to the
 * loopback PostgreSQL (port tq.test.pgPort) with Kerberos through the jar in WEB-INF/lib, and
 * answers which deployment (its class loader) did it. With gc=1 the VM collects first, so that the
 * class loaders of earlier deployments, and the module copies they loaded, go while this one logs in.
 */
public class RedeployLoginServlet extends HttpServlet {
    private static final long serialVersionUID = 1L;

    @Override
    protected void doGet(HttpServletRequest request, HttpServletResponse response) throws IOException {
        response.setContentType("text/plain");
        PrintWriter out = response.getWriter();
        try {
            if ("1".equals(request.getParameter("gc"))) {
                for (int i = 0; i < 5; i++) {
                    System.gc();
                    Thread.sleep(100);
                }
            }
            int port = Integer.parseInt(System.getProperty("tq.test.pgPort"));
            PgGssLogin.Result result = PgGssLogin.login("127.0.0.1", port, "alice", "postgres",
                    "postgres/localhost", PgGssLogin.Package.KERBEROS);
            out.println("deployment=" + Integer.toHexString(System.identityHashCode(getClass().getClassLoader()))
                    + " current_user=" + result.currentUser);
            out.println("loaded=" + System.getProperty("tq.jdbcauth.native.loaded"));
        } catch (Throwable e) {
            StringWriter trace = new StringWriter();
            e.printStackTrace(new PrintWriter(trace));
            response.setStatus(500);
            out.println("login failed: " + trace);
        }
    }
}
