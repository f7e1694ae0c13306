-- Account deletion for the "delete-account" function: the account deleted is always the
-- caller's own, taken from the request's token; a named account that is not the caller's
-- is refused. The account's rows that hang on it go with it (profiles, sessions, tokens);
-- its username stays claimed, so nobody takes over the name of a person others knew.

create or replace function public.delete_own_account(p_user_id uuid default null)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('delete_own_account');
begin
    if p_user_id is not null and p_user_id <> v_caller then
        raise exception 'delete_own_account: the account named is not the caller''s'
            using errcode = 'insufficient_privilege';
    end if;
    delete from public.account_devices where user_id = v_caller;
    delete from public.user_public_keys where user_id = v_caller;
    delete from auth.users where id = v_caller;
end;
$$;

revoke all on function public.delete_own_account(uuid) from public, anon;
grant execute on function public.delete_own_account(uuid) to authenticated;
